// Real X display: draw known pixels on the root window, grab them through the
// X11 back end, stream them through the JPEG path and decode the result.
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>

#include "common/log.h"
#include "common/media.h"
#include "common/message.h"
#include "host/video/stream_loop.h"
#include "tests/host_video/capture_pattern.h"
#include "tests/host_video/fake_stream_host.h"
#include "tests/support/xvfb.h"

namespace omb::video {
namespace {

constexpr int W = 640, H = 480;

using test::pat;

// Draws the pattern into (x0, y0, w, h) of the root window.
void draw(xcb_connection_t* c, xcb_screen_t* s, int x0, int y0, int w, int h, int salt) {
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, s->root, 0, nullptr);
  // At full width a strip is 640 * 16 * 4 = 40,960 bytes, which fits in a core X11 request (65,535
  // four-byte units); the whole screen would take 1,228,800.
  const int strip = 16;
  std::vector<std::uint8_t> buf;
  for (int y = y0; y < y0 + h; y += strip) {
    int rows = std::min(strip, y0 + h - y);
    // The loops below fill three of the four bytes per pixel; the fourth stays 0. pat gets root
    // coordinates, so a partial redraw matches a full one with the same salt.
    buf.assign(std::size_t(w) * std::size_t(rows) * 4, 0);
    for (int j = 0; j < rows; ++j)
      for (int i = 0; i < w; ++i)
        for (int k = 0; k < 3; ++k)
          buf[(std::size_t(j) * std::size_t(w) + std::size_t(i)) * 4 + std::size_t(k)] = pat(x0 + i, y + j, k, salt);
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, gc, std::uint16_t(w), std::uint16_t(rows),
                  std::int16_t(x0), std::int16_t(y), 0, s->root_depth, std::uint32_t(buf.size()), buf.data());
  }
  xcb_free_gc(c, gc);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // round trip: drawn
}

// Each test gets its own Xvfb. SetUp may skip before conn is set and TearDown still runs then,
// hence the null check there; x is destroyed after TearDown, so the display outlives the
// connection.
struct X11Test : ::testing::Test {
  omb::test::Xvfb x{W, H};
  xcb_connection_t* conn = nullptr;
  xcb_screen_t* screen = nullptr;

  void SetUp() override {
    if (!x.ok()) GTEST_SKIP() << "no Xvfb: " << x.error();
    // createCapturePlatform takes no display argument, so the environment has to name the Xvfb
    // before a capturer is made.
    setenv("DISPLAY", x.display().c_str(), 1);
    unsetenv("OMB_NO_SHM");
    logInit({.prefix = "host", .toStderr = false});
    // xcb_connect never returns null; a failure shows in xcb_connection_has_error, and the object
    // must be disconnected even then.
    conn = xcb_connect(x.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(conn));
    screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    draw(conn, screen, 0, 0, W, H, 0);
  }
  void TearDown() override {
    if (conn) xcb_disconnect(conn);
    unsetenv("OMB_NO_SHM");
    unsetenv("OMB_NO_DAMAGE");
  }
};

// Samples every 7th row and 5th column and ignores the fourth byte. A failed ASSERT leaves only
// this helper, so a wrong size stops the pixel reads but not the calling test.
void expectPattern(const Frame& f, int salt) {
  ASSERT_EQ(f.w, W);
  ASSERT_EQ(f.h, H);
  for (int y = 0; y < H; y += 7)
    for (int xx = 0; xx < W; xx += 5)
      for (int k = 0; k < 3; ++k)
        ASSERT_EQ(f.pixels[(std::size_t(y) * W + std::size_t(xx)) * 4 + std::size_t(k)], pat(xx, y, k, salt))
            << xx << "," << y;
}

TEST_F(X11Test, GrabsExactPixelsWithAndWithoutSharedMemory) {
  for (bool shm : {true, false}) {
    if (!shm) setenv("OMB_NO_SHM", "1", 1);
    auto r = NewCapturer(createCapturePlatform());
    ASSERT_TRUE(r.cap) << r.error;
    EXPECT_EQ(r.cap->Origin(), (DesktopRect{0, 0, W, H}));
    auto f = r.cap->Grab();
    ASSERT_TRUE(f);
    expectPattern(*f, 0);
    // The same buffer is reused and shows new content.
    draw(conn, screen, 0, 0, W, H, 9);
    auto g = r.cap->Grab();
    ASSERT_TRUE(g);
    // Compares addresses, not pixels. Since f and g share one buffer, f had to be checked before
    // the second Grab.
    EXPECT_EQ(g->pixels, f->pixels);
    expectPattern(*g, 9);
    draw(conn, screen, 0, 0, W, H, 0);

    xcb_warp_pointer(conn, XCB_NONE, screen->root, 0, 0, 0, 0, 123, 45);
    free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    EXPECT_EQ(r.cap->CursorPosRelative(), (Point{123, 45}));
    EXPECT_TRUE(r.cap->inputDesktopReachable());
  }
}

// The server handles one connection's requests in order, so once this reply arrives the earlier
// drawing on c is done and a following Grab can see it.
void roundTrip(xcb_connection_t* c) { free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

// Packs the first three bytes with byte 0 lowest: 0x60, 0x40, 0x20 in memory give 0x204060, the
// form of the X pixel values used below.
std::uint32_t pixelAt(const Frame& f, int x, int y) {
  const std::uint8_t* p = f.pixels + (std::size_t(y) * std::size_t(f.w) + std::size_t(x)) * 4;
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16;
}

TEST_F(X11Test, StillScreenIsNotCopiedAndAnythingDrawnIsSeen) {
  struct Case {
    bool damage, shm;
  };
  for (Case k : {Case{true, true}, Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(testing::Message() << "damage " << k.damage << " shm " << k.shm);
    if (!k.damage) setenv("OMB_NO_DAMAGE", "1", 1);
    if (!k.shm) setenv("OMB_NO_SHM", "1", 1);
    auto r = NewCapturer(createCapturePlatform());
    // The test relies on both switches being read while the capturer is created; clearing them
    // here keeps one case from leaking into the next.
    unsetenv("OMB_NO_DAMAGE");
    unsetenv("OMB_NO_SHM");
    ASSERT_TRUE(r.cap) << r.error;
    auto f = r.cap->Grab();
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->unchanged);
    expectPattern(*f, 0);
    f = r.cap->Grab();
    ASSERT_TRUE(f);
    // With damage tracking a still screen is reported as unchanged; with it switched off,
    // unchanged is expected to stay false on each grab.
    EXPECT_EQ(f->unchanged, k.damage);
    // Moving the pointer draws nothing into the picture.
    xcb_warp_pointer(conn, XCB_NONE, screen->root, 0, 0, 0, 0, 300, 200);
    roundTrip(conn);
    f = r.cap->Grab();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->unchanged, k.damage);

    // Drawing on the root, even a small part of it.
    draw(conn, screen, 200, 100, 32, 16, 7);
    f = r.cap->Grab();
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->unchanged);
    // (210, 110) lies inside the 32 × 16 patch at (200, 100); the mask keeps byte 0, which is
    // channel 0 of pat.
    EXPECT_EQ(pixelAt(*f, 210, 110) & 0xFF, pat(210, 110, 0, 7));
    f = r.cap->Grab();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->unchanged, k.damage);

    // A window mapped and drawn in after an unchanged grab.
    xcb_window_t win = xcb_generate_id(conn);
    std::uint32_t vals[] = {0x204060, 1};
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, win, screen->root, 400, 300, 120, 90, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, vals);
    xcb_map_window(conn, win);
    roundTrip(conn);
    f = r.cap->Grab();
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->unchanged);
    EXPECT_EQ(pixelAt(*f, 450, 350), 0x204060u);
    f = r.cap->Grab();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->unchanged, k.damage);
    xcb_gcontext_t gc = xcb_generate_id(conn);
    std::uint32_t fg = 0x123456;
    xcb_create_gc(conn, gc, win, XCB_GC_FOREGROUND, &fg);
    xcb_rectangle_t rect{10, 10, 20, 20};
    xcb_poly_fill_rectangle(conn, win, gc, 1, &rect);
    xcb_free_gc(conn, gc);
    roundTrip(conn);
    f = r.cap->Grab();
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->unchanged);
    // The rectangle is relative to the window at (400, 300), so it covers x 410 to 429 and y 310
    // to 329: (415, 315) is filled, (450, 350) keeps the background.
    EXPECT_EQ(pixelAt(*f, 415, 315), 0x123456u);
    EXPECT_EQ(pixelAt(*f, 450, 350), 0x204060u);
    xcb_destroy_window(conn, win);
    roundTrip(conn);
    f = r.cap->Grab();
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->unchanged);
    // X does not promise to bring back root pixels that a window covered, so this only asks that
    // the fill is gone; the full redraw then restores salt 0 for the next case.
    EXPECT_NE(pixelAt(*f, 415, 315), 0x123456u);
    draw(conn, screen, 0, 0, W, H, 0);
  }
}

// Decodes a JPEG into BGRX.
std::vector<std::uint8_t> decode(const Bytes& jpg, int& w, int& h) {
  tjhandle d = tjInitDecompress();
  int sub = 0, cs = 0;
  std::vector<std::uint8_t> out;
  if (tjDecompressHeader3(d, jpg.data(), jpg.size(), &w, &h, &sub, &cs) == 0) {
    EXPECT_EQ(sub, TJSAMP_420);
    out.resize(std::size_t(w) * std::size_t(h) * 4);
    if (tjDecompress2(d, jpg.data(), jpg.size(), out.data(), w, 0, h, TJPF_BGRX, 0) != 0) out.clear();
  }
  tjDestroy(d);
  return out;
}

// img starts at its own (0, 0) but the pattern at (x0, y0) on the screen, so a tile is compared by
// passing its position. For 128 × 64 the sum is divided by 24,576 samples.
double meanError(const std::vector<std::uint8_t>& img, int iw, int x0, int y0, int w, int h, int salt) {
  double sum = 0;
  for (int y = 0; y < h; ++y)
    for (int xx = 0; xx < w; ++xx)
      for (int k = 0; k < 3; ++k)
        sum += std::abs(int(img[(std::size_t(y) * std::size_t(iw) + std::size_t(xx)) * 4 + std::size_t(k)]) -
                        int(pat(x0 + xx, y0 + y, k, salt)));
  return sum / (double(w) * h * 3);
}

TEST_F(X11Test, StreamedFramesAndTilesDecodeToTheScreen) {
  auto r = NewCapturer(createCapturePlatform());
  ASSERT_TRUE(r.cap) << r.error;
  test::FakeStreamHost host;
  host.ctrl = StreamControls{20, 100, 80, "smooth"};
  StreamControls& ctrl = host.ctrl;
  Abr abr(host.clock);
  abr.resetABR(ctrl);
  std::vector<Bytes> msgs;
  host.onMedia = [&](ByteView m, bool) {
    // Copied so that the messages can still be parsed after pass() has returned.
    msgs.emplace_back(m.begin(), m.end());
    return true;
  };
  JpegStreamer js(host, JpegParts{.cap = r.cap.get(), .abr = &abr});
  ASSERT_TRUE(js.pass());
  ASSERT_EQ(msgs.size(), 1u);
  auto m = parseMedia(msgs[0]);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, kKindFrame);
  int w = 0, h = 0;
  auto img = decode(Bytes(m->payload.begin(), m->payload.end()), w, h);
  ASSERT_EQ(w, W);
  ASSERT_EQ(h, H);
  EXPECT_LT(meanError(img, w, 0, 0, W, H, 0), 3.0);

  // Change one region on the screen: a tile of just that region comes out.
  msgs.clear();
  draw(conn, screen, 128, 192, 128, 64, 50);
  ASSERT_TRUE(js.pass());
  // One message means the change was neither split into several tiles nor sent along with a whole
  // frame.
  ASSERT_EQ(msgs.size(), 1u);
  m = parseMedia(msgs[0]);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, kKindTile);
  auto hd = parseObject(m->header);
  ASSERT_TRUE(hd);
  EXPECT_EQ((*hd)["x"], 128);
  EXPECT_EQ((*hd)["y"], 192);
  img = decode(Bytes(m->payload.begin(), m->payload.end()), w, h);
  ASSERT_EQ(w, 128);
  ASSERT_EQ(h, 64);
  EXPECT_LT(meanError(img, w, 128, 192, 128, 64, 50), 3.0);

  // Half scale: whole frame is the box-filtered screen.
  msgs.clear();
  // Nothing is drawn before this pass, so the new scale alone has to bring out a whole frame.
  ctrl.scale = 50;
  ASSERT_TRUE(js.pass());
  ASSERT_EQ(msgs.size(), 1u);
  m = parseMedia(msgs[0]);
  img = decode(Bytes(m->payload.begin(), m->payload.end()), w, h);
  ASSERT_EQ(w, W / 2);
  ASSERT_EQ(h, H / 2);
  // Against the 2 × 2 box means of the unchanged top-left region.
  double sum = 0;
  // These 64 × 64 output pixels cover screen rows and columns 0 to 127, clear of the patch drawn
  // from row 192, so salt 0 still applies.
  for (int y = 0; y < 64; ++y)
    for (int xx = 0; xx < 64; ++xx)
      for (int k = 0; k < 3; ++k) {
        int want = 0;
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx) want += pat(2 * xx + dx, 2 * y + dy, k, 0);
        // want is the sum of four samples and the division drops the remainder: 46 / 4 gives 11.
        sum += std::abs(int(img[(std::size_t(y) * std::size_t(w) + std::size_t(xx)) * 4 + std::size_t(k)]) - want / 4);
      }
  EXPECT_LT(sum / (64.0 * 64 * 3), 3.0);
}

}  // namespace
}  // namespace omb::video

/*
 * Feeds hand-built media messages to the viewer's decoder and looks at the BGRA canvas that comes
 * out. A message is a kind byte, a four-byte header length, a JSON header and the picture;
 * handleFrame parses it, decodes JPEG or PNG and writes the pixels to the Canvas, or drops it.
 * Results are read from the pixels, the frame and generation counters, the hooks and the log. The
 * canvas is shared state under its own mutex: the tests hold it around ensure, blitRows and pixel
 * access, and let go of it before calling handleFrame or snapshot.
 */
#include <turbojpeg.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/media.h"
#include "viewer/decode/canvas.h"
#include "viewer/decode/frame_decoder.h"
#include "viewer/decode/image_decode.h"
#include "tests/viewer/media_fixtures.h"

using namespace omb;
using namespace omb::viewer;
using omb::viewer::test::encodeJpeg;
using omb::viewer::test::encodePng;
using omb::viewer::test::gradient;

namespace {

// In these tests kind 1 is a whole picture and kind 3 a tile with its place on a larger canvas.
Bytes frameMsg(std::uint8_t kind, const std::string& hdr, const Bytes& payload) {
  return buildMedia(kind, hdr, payload);
}

// Takes the canvas lock itself, so the caller must not hold it. The four bytes are returned by
// value in the order blue, green, red, alpha; x and y must lie inside the canvas, as nothing
// checks them here.
std::array<std::uint8_t, 4> px(Canvas& c, int x, int y) {
  std::lock_guard lk(c.mu);
  const std::uint8_t* p = c.pixels.data() + std::size_t(y) * c.stride() + std::size_t(x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

}  // namespace

TEST(ViewerCanvas, EnsureBounds) {
  Canvas c;
  std::lock_guard lk(c.mu);
  // Each side must be from 1 to 8192.
  EXPECT_FALSE(c.ensure(0, 10));
  EXPECT_FALSE(c.ensure(8193, 1));
  EXPECT_FALSE(c.ensure(1, -1));
  auto g0 = c.generation.load();
  EXPECT_TRUE(c.ensure(8192, 8192));
  // 8192 * 8192 * 4 is 268435456, which still fits the unsigned arithmetic used here.
  EXPECT_EQ(c.pixels.size(), 8192u * 8192u * 4u);
  EXPECT_GT(c.generation.load(), g0);
  EXPECT_TRUE(c.ensure(4, 2));
  // A marker in the first byte, to tell a kept buffer from a cleared one.
  c.pixels[0] = 7;
  EXPECT_TRUE(c.ensure(4, 2));  // same size keeps the pixels
  EXPECT_EQ(c.pixels[0], 7);
  // 2x4 needs 32 bytes just like 4x2, so comparing buffer sizes would miss this change; width and
  // height have to be compared.
  EXPECT_TRUE(c.ensure(2, 4));  // new size starts black
  EXPECT_EQ(c.pixels[0], 0);
}

TEST(ViewerCanvas, BlitRowsDropsWhatDoesNotFit) {
  // Rectangles against a canvas of 10x8. Nothing is clipped: what does not fit entirely is
  // refused. In the last row x + w would overflow an int, so the bounds must be checked in a way
  // that survives it.
  struct Case {
    int x, y, w, h;
    bool fits;
  } cases[] = {
      {0, 0, 4, 4, true},    {6, 0, 4, 4, true},   // x + w == width fits
      {7, 0, 4, 4, false},   {0, 5, 4, 4, false},  // one pixel too far
      {-1, 0, 2, 2, false},  {0, -1, 2, 2, false}, {0, 0, 0, 1, false},
      {0, 0, 11, 1, false},  {9, 7, 1, 1, true},   {2147483647, 0, 1, 1, false},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(testing::Message() << cs.x << "," << cs.y << " " << cs.w << "x" << cs.h);
    Canvas c;
    std::lock_guard lk(c.mu);
    ASSERT_TRUE(c.ensure(10, 8));
    // Negative sizes count as 0 here, and the 4 extra bytes keep the buffer from being empty for a
    // rectangle without width.
    std::vector<std::uint8_t> rows(std::size_t(std::max(cs.w, 0)) * std::max(cs.h, 0) * 4 + 4,
                                   0xAB);
    EXPECT_EQ(c.blitRows(cs.x, cs.y, cs.w, cs.h, rows.data()), cs.fits);
    // A fresh canvas is black, so counting the 0xAB bytes gives exactly what was written: w * h *
    // 4 for a fit, and 0 for a refusal, which rules out partial writes.
    std::size_t touched = 0;
    for (auto b : c.pixels) touched += b == 0xAB;
    EXPECT_EQ(touched, cs.fits ? std::size_t(cs.w) * cs.h * 4 : 0u);
    if (cs.fits) {
      EXPECT_EQ(c.pixels[std::size_t(cs.y) * c.stride() + std::size_t(cs.x) * 4], 0xAB);
    }
  }
  Canvas empty;
  std::uint8_t one[4]{};
  std::lock_guard lk(empty.mu);
  // Before the first ensure the canvas has no size, so even a single pixel does not fit.
  EXPECT_FALSE(empty.blitRows(0, 0, 1, 1, one));
}

TEST(ViewerDecode, ParseHdrBounds) {
  logClearRecent();
  // A kind and a header length of 0, with nothing behind them.
  Bytes five{1, 0, 0, 0, 0};
  EXPECT_FALSE(parseHdr(five));
  // The length has its high byte first: 0x10 0x01 is 4097, one more than the 4096 allowed.
  Bytes tooLong{1, 0, 0, 0x10, 0x01};  // 4097
  // The message is made long enough to hold such a header, so it is the limit that refuses it and
  // not a lack of bytes.
  tooLong.resize(4097 + 5 + 10, ' ');
  EXPECT_FALSE(parseHdr(tooLong));
  Bytes shortMsg = frameMsg(1, R"({"w":1})", {});
  shortMsg.pop_back();  // header no longer fits
  EXPECT_FALSE(parseHdr(shortMsg));
  // The three messages so far fail on their lengths, before any JSON is parsed, and leave no log
  // line.
  EXPECT_FALSE(logContains("帧头解析失败"));

  EXPECT_FALSE(parseHdr(frameMsg(1, "{nope", {})));
  // n is the length of the header text: "{nope" has 5 characters.
  EXPECT_TRUE(logContains("帧头解析失败 n=5"));

  Bytes ok = frameMsg(3, R"({"x":8,"y":16,"cw":64,"ch":32,"tw":60,"th":50,"ts":1700000000123,"last":1,"png":1,"key":true,"w":2.9})",
                      {9, 8, 7});
  auto f = parseHdr(ok);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->hdr.X, 8);
  EXPECT_EQ(f->hdr.CH, 32);
  EXPECT_EQ(f->hdr.TW, 60);
  EXPECT_EQ(f->hdr.TS, 1700000000123);
  EXPECT_EQ(f->hdr.Last, 1);
  EXPECT_EQ(f->hdr.PNG, 1);
  // The header sent true here and 2.9 for "w": a boolean becomes 1, and a fraction is cut off, not
  // rounded.
  EXPECT_EQ(f->hdr.Key, 1);
  EXPECT_EQ(f->hdr.W, 2);
  ASSERT_EQ(f->payload.size(), 3u);
  EXPECT_EQ(f->payload[0], 9);

  Bytes maxHdr = frameMsg(1, std::string(R"({"w":1)") + std::string(4096 - 8, ' ') + "}", {});
  EXPECT_TRUE(parseHdr(maxHdr));
}

TEST(ViewerDecode, JpegMatchesFixedPointReferenceWithinOne) {
  const int w = 97, h = 61;  // odd sizes exercise the chroma edges
  Bytes jpeg = encodeJpeg(gradient(w, h), w, h, 90, TJSAMP_420);
  // Reference: the library's own planes through the fixed-point formula.
  tjhandle tj = tjInitDecompress();
  // With 4:2:0 the 97x61 picture has a luma plane padded to 98x62 and chroma planes of 49x31, so
  // the planes need strides of their own.
  int yw = tjPlaneWidth(0, w, TJSAMP_420), yh = tjPlaneHeight(0, h, TJSAMP_420);
  int cw = tjPlaneWidth(1, w, TJSAMP_420), ch = tjPlaneHeight(1, h, TJSAMP_420);
  std::vector<std::uint8_t> Y(std::size_t(yw) * yh), Cb(std::size_t(cw) * ch), Cr(Cb.size());
  unsigned char* planes[3] = {Y.data(), Cb.data(), Cr.data()};
  int strides[3] = {yw, cw, cw};
  ASSERT_EQ(tjDecompressToYUVPlanes(tj, jpeg.data(), jpeg.size(), planes, w, strides, h, 0), 0);
  tjDestroy(tj);
  std::vector<std::uint8_t> ref(std::size_t(w) * h * 4);
  ycbcrToBGRA(ref.data(), std::size_t(w) * 4, Y.data(), yw, Cb.data(), Cr.data(), cw, w, h);

  Canvas c;
  FrameDecoder d(c, {});
  d.handleFrame(frameMsg(1, R"({"w":97,"h":61,"sw":1920,"sh":1080,"ts":5})", jpeg), nullptr);
  std::lock_guard lk(c.mu);
  ASSERT_EQ(c.width, w);
  ASSERT_EQ(c.height, h);
  // The decoder may round differently from the reference, so the largest difference over all bytes
  // is taken, alpha included, and one step is allowed.
  int worst = 0;
  for (std::size_t i = 0; i < ref.size(); ++i)
    worst = std::max(worst, std::abs(int(ref[i]) - int(c.pixels[i])));
  EXPECT_LE(worst, 1);
  EXPECT_EQ(d.frames(), 1u);
}

TEST(ViewerDecode, FrameHandlingReportsToSessionAndDropsBadPictures) {
  Canvas c;
  int repaints = 0;
  FrameDecoder d(c, {.repaint = [&] { ++repaints; }});
  std::int64_t ts = 0;
  int sw = 0, sh = 0;
  // Hooks of the session a frame came from. Other tests pass nullptr instead, and frames are
  // decoded all the same.
  FrameOrigin origin{.noteFrameTS = [&](std::int64_t t) { ts = t; },
                     .screenSize = [&](int w, int h) { sw = w, sh = h; }};
  Bytes jpeg = encodeJpeg(gradient(32, 16), 32, 16, 80, TJSAMP_420);
  d.handleFrame(frameMsg(1, R"({"w":32,"h":16,"sw":2560,"sh":1440,"ts":1234})", jpeg), &origin);
  EXPECT_EQ(ts, 1234);
  EXPECT_EQ(sw, 2560);
  EXPECT_EQ(sh, 1440);
  EXPECT_EQ(repaints, 1);

  // A tile's stamp measures the lag as well (a tile stream has no other
  // pictures), but its canvas size is not the screen's.
  Bytes tile = encodeJpeg(gradient(16, 16), 16, 16, 80, TJSAMP_420);
  d.handleFrame(frameMsg(3, R"({"x":0,"y":0,"cw":32,"ch":16,"tw":16,"th":16,"ts":1250,"last":0,"png":0})", tile),
                &origin);
  EXPECT_EQ(ts, 1250);
  EXPECT_EQ(sw, 2560);
  EXPECT_EQ(sh, 1440);

  // A header promising more than the picture holds is dropped with a log line.
  logClearRecent();
  auto gen = c.generation.load();
  d.handleFrame(frameMsg(1, R"({"w":64,"h":16})", jpeg), &origin);
  EXPECT_TRUE(logContains("视频帧处理异常（已丢弃该帧）"));
  // The canvas is 32x16 at this point. Resizing it to the promised 64x16 would have raised the
  // generation, so the frame was refused before the canvas was touched.
  EXPECT_EQ(c.generation.load(), gen);

  // A larger picture than promised: its top-left part is used.
  d.handleFrame(frameMsg(1, R"({"w":16,"h":8})", jpeg), &origin);
  {
    std::lock_guard lk(c.mu);
    EXPECT_EQ(c.width, 16);
    EXPECT_EQ(c.height, 8);
  }

  // Garbage and truncation: logged, never fatal.
  logClearRecent();
  // The first third of a real JPEG: the start is valid, but the picture data breaks off.
  Bytes cut(jpeg.begin(), jpeg.begin() + long(jpeg.size() / 3));
  d.handleFrame(frameMsg(1, R"({"w":32,"h":16})", cut), &origin);
  d.handleFrame(frameMsg(1, R"({"w":32,"h":16})", Bytes{1, 2, 3}), &origin);
  d.handleFrame(frameMsg(1, R"({"w":9000,"h":16})", jpeg), &origin);
  d.handleFrame(Bytes{1, 0, 0}, &origin);
  d.handleFrame(Bytes{77, 0, 0, 0, 1, '{', '}'}, &origin);
  // len is the size of the picture data alone, here the three bytes 1, 2, 3.
  EXPECT_TRUE(logContains("JPEG 解码失败 w=32 h=16 len=3:"));
  // The first picture and the 16x8 one. The tile had "last" 0 and does not count, nor do the
  // dropped messages.
  EXPECT_EQ(d.frames(), 2u);
}

TEST(ViewerDecode, JpegFailuresLoggedTwentyTimes) {
  Canvas c;
  FrameDecoder d(c, {});
  logClearRecent();
  // Each of the 25 frames fails to decode; the last five must do so without a log line, so a
  // broken stream cannot flood the log.
  for (int i = 0; i < 25; ++i)
    d.handleFrame(frameMsg(1, R"({"w":8,"h":8})", Bytes{0xFF, 0xD8, 0, 1}), nullptr);
  int n = 0;
  for (auto& l : logRecent()) n += l.find("JPEG 解码失败") != std::string::npos;
  EXPECT_EQ(n, 20);
}

TEST(ViewerDecode, TilesFollowHeaderRules) {
  Canvas c;
  FrameDecoder d(c, {});
  // The canvas size is passed as ready-made JSON text, so that a header can also be built without
  // it.
  auto tileHdr = [](int x, int y, int tw, int th, int last, int png, const char* canvas) {
    return "{\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + canvas +
           ",\"tw\":" + std::to_string(tw) + ",\"th\":" + std::to_string(th) +
           ",\"last\":" + std::to_string(last) + ",\"png\":" + std::to_string(png) + "}";
  };
  const char* cv = ",\"cw\":200,\"ch\":100";
  // Missing canvas size: dropped, canvas untouched.
  Bytes white(64 * 64 * 3, 255);
  // JPEG is lossy, so the white pixels are later compared with 250 and not with 255.
  Bytes jpegTile = encodeJpeg(white, 64, 64, 95, TJSAMP_420);
  d.handleFrame(frameMsg(3, tileHdr(0, 0, 0, 0, 1, 0, ""), jpegTile), nullptr);
  {
    std::lock_guard lk(c.mu);
    EXPECT_FALSE(c.hasPicture());
  }
  EXPECT_EQ(d.frames(), 0u);

  // A 64×64 JPEG with tw 60, th 50: exactly a 60×50 rectangle.
  d.handleFrame(frameMsg(3, tileHdr(10, 20, 60, 50, 0, 0, cv), jpegTile), nullptr);
  EXPECT_GE(px(c, 10, 20)[0], 250);
  // 10 + 60 - 1 = 69 across and 20 + 50 - 1 = 69 down: the last pixel inside. Column 70 and row 70
  // must still be black.
  EXPECT_GE(px(c, 69, 69)[1], 250);
  EXPECT_EQ(px(c, 70, 20)[0], 0);
  EXPECT_EQ(px(c, 10, 70)[0], 0);
  EXPECT_EQ(d.frames(), 0u);  // not the last tile

  // "tw" 80 on a 64-wide picture: the whole picture, here a PNG.
  Bytes rgba(64 * 32 * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) rgba[i] = 200, rgba[i + 1] = 100,
                                                   rgba[i + 2] = 50, rgba[i + 3] = 255;
  Bytes pngTile = encodePng(rgba, 64, 32);
  d.handleFrame(frameMsg(3, tileHdr(136, 68, 80, 20, 1, 1, cv), pngTile), nullptr);
  // The PNG holds red 200, green 100, blue 50, and the canvas stores blue first.
  EXPECT_EQ(px(c, 136, 68), (std::array<std::uint8_t, 4>{50, 100, 200, 255}));
  // 136 + 64 = 200 and 68 + 32 = 100, so the picture ends exactly at the canvas corner. With "th"
  // 20 obeyed it would have stopped at row 87; the "tw" that is too large makes both cuts void.
  EXPECT_EQ(px(c, 199, 99), (std::array<std::uint8_t, 4>{50, 100, 200, 255}));
  EXPECT_EQ(d.frames(), 1u);

  // One pixel past the edge: the whole tile is dropped.
  auto gen = c.generation.load();
  // 137 + 64 = 201 on a canvas 200 wide. A "tw" and "th" of 0 ask for the whole picture.
  d.handleFrame(frameMsg(3, tileHdr(137, 68, 0, 0, 1, 1, cv), pngTile), nullptr);
  EXPECT_EQ(c.generation.load(), gen);
  // Undecodable tiles are dropped silently.
  d.handleFrame(frameMsg(3, tileHdr(0, 0, 0, 0, 1, 1, cv), Bytes{0x89, 'P', 'N', 'G'}), nullptr);
  d.handleFrame(frameMsg(3, tileHdr(0, 0, 0, 0, 1, 0, cv), Bytes{0xFF, 0xD8}), nullptr);
  EXPECT_EQ(c.generation.load(), gen);
}

TEST(ViewerDecode, PngAlphaIsPremultiplied) {
  // Three pixels in one row: fully transparent, half transparent and opaque.
  std::uint8_t rgba[] = {200, 100, 50, 0, 200, 100, 50, 128, 10, 20, 30, 255};
  std::uint8_t out[12];
  imageToBGRA(out, 12, rgba, 12, 3, 1);
  // An alpha of 0 wipes the colour as well, so all four bytes are 0.
  EXPECT_EQ(out[0] | out[1] | out[2] | out[3], 0);
  EXPECT_EQ(out[6], 100);  // 200 * 128 / 255
  EXPECT_EQ(out[7], 128);
  // An opaque pixel keeps its values and just swaps red and blue: 10, 20, 30 becomes 30, 20, 10.
  EXPECT_EQ(out[8], 30);
  EXPECT_EQ(out[10], 10);
}

TEST(ViewerDecode, FileChunksGoToTheFileHook) {
  Canvas c;
  std::size_t got = 0;
  FrameDecoder d(c, {.onFileChunk = [&](ByteView m) { got = m.size(); }});
  Bytes chunk = buildFileChunk("t1", Bytes{1, 2, 3, 4});
  d.handleFrame(chunk, nullptr);
  // The hook receives the whole message with its header, not just the four bytes of file data.
  EXPECT_EQ(got, chunk.size());
}

TEST(ViewerDecode, SnapshotWritesPng) {
  Canvas c;
  // The process id keeps test runs side by side from writing to the same file.
  std::string path = "/tmp/omb_viewer_snap_" + std::to_string(::getpid()) + ".png";
  // snapshot returns a message on failure and an empty string on success; a canvas without a
  // picture is a failure.
  EXPECT_EQ(snapshot(c, path), "暂无画面");
  {
    std::lock_guard lk(c.mu);
    ASSERT_TRUE(c.ensure(3, 2));
    for (std::size_t i = 0; i < c.pixels.size(); i += 4)
      c.pixels[i] = 10, c.pixels[i + 1] = 20, c.pixels[i + 2] = 30, c.pixels[i + 3] = 0;
  }
  ASSERT_EQ(snapshot(c, path), "");
  std::ifstream in(path, std::ios::binary);
  Bytes png((std::istreambuf_iterator<char>(in)), {});
  BgraImage back;
  ASSERT_EQ(decodePng(png, back), "");
  EXPECT_EQ(back.width, 3);
  EXPECT_EQ(back.height, 2);
  EXPECT_EQ(back.pixels[0], 10);
  EXPECT_EQ(back.pixels[2], 30);
  EXPECT_EQ(back.pixels[3], 255);  // alpha is always opaque
  std::filesystem::remove(path);
  // A file that cannot be created is reported through the return value too.
  EXPECT_NE(snapshot(c, "/nonexistent-dir/x.png"), "");
}

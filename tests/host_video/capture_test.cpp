/*
 * Covers the way from a grabbed screen to the data that describes it: scaling a region, merging
 * and cutting changed tiles, building the JSON headers, and the capturer itself. The first tests
 * call free functions on small pictures of four bytes per pixel, with expected values worked out
 * by hand or recomputed beside the call. The CapturerTest cases run a Capturer on a fake screen
 * and a fake clock: a test alters the screen, moves the clock when a size or position check must
 * fall due, and calls Grab. The fake platform works on the test's own screen object, so that
 * object must outlive the capturer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "common/log.h"
#include "host/video/crop_scale.h"
#include "host/video/media_header.h"
#include "host/video/tiles.h"
#include "tests/host_video/fake_capture.h"
#include "tests/support/fake_clock.h"

namespace omb::video {
namespace {

// Neighbouring pixels differ by 28 in every channel, modulo 256, so a shifted read shows up. The
// fourth bytes are multiples of four and never 255, which proves that an opaque alpha in a result
// was written and not copied.
std::vector<std::uint8_t> bgrx(int w, int h) {
  std::vector<std::uint8_t> v(std::size_t(w) * std::size_t(h) * 4);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::uint8_t(i * 7 + 3);
  return v;
}

TEST(CropScale, HalfScaleOfThreeByThreeIsTheBoxMean) {
  auto src = bgrx(3, 3);
  std::vector<std::uint8_t> buf;
  auto pic = cropScaleBuf(src.data(), 3, 0, 0, 3, 3, 50, buf);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->w, 1);
  EXPECT_EQ(pic->h, 1);
  // 3 × 50 / 100 is 1 in whole numbers, so one output pixel averages all nine inputs; the division
  // rounds down.
  unsigned sum[3] = {0, 0, 0};
  for (int i = 0; i < 9; ++i)
    for (int c = 0; c < 3; ++c) sum[c] += src[std::size_t(i) * 4 + std::size_t(c)];
  EXPECT_EQ(pic->pixels[0], sum[2] / 9);  // red from byte 2
  EXPECT_EQ(pic->pixels[1], sum[1] / 9);
  EXPECT_EQ(pic->pixels[2], sum[0] / 9);
  EXPECT_EQ(pic->pixels[3], 255);
}

TEST(CropScale, CopyBranchSwapsChannelsForAnyScaleThatKeepsTheSize) {
  const int w = 5, h = 4;
  auto src = bgrx(w, h);
  // 100, below 1 (counts as 100), above 100 (limited to 100), and 99 on a
  // region so small that the size stays the same.
  for (auto [scale, x0, y0, x1, y1] : std::vector<std::array<int, 5>>{
           {100, 1, 1, 4, 3}, {0, 0, 0, 5, 4}, {1000, 2, 0, 5, 4}, {99, 0, 0, 1, 1}}) {
    std::vector<std::uint8_t> buf;
    auto pic = cropScaleBuf(src.data(), w, x0, y0, x1, y1, scale, buf);
    ASSERT_TRUE(pic) << scale;
    // For the 1 × 1 region 1 × 99 / 100 would be 0 in whole numbers, yet one pixel must still come
    // out.
    ASSERT_EQ(pic->w, x1 - x0) << scale;
    ASSERT_EQ(pic->h, y1 - y0) << scale;
    for (int i = 0; i < pic->h; ++i)
      for (int j = 0; j < pic->w; ++j) {
        // The source is stepped by the full picture width, the result by its own width; mixing
        // them up would slant every region narrower than the picture.
        const std::uint8_t* s = &src[(std::size_t(y0 + i) * w + std::size_t(x0 + j)) * 4];
        const std::uint8_t* d = &pic->pixels[(std::size_t(i) * std::size_t(pic->w) + std::size_t(j)) * 4];
        ASSERT_EQ(d[0], s[2]);
        ASSERT_EQ(d[1], s[1]);
        ASSERT_EQ(d[2], s[0]);
        ASSERT_EQ(d[3], 255);
      }
  }
}

TEST(CropScale, EmptyRegionGivesNothingAndBufferIsReused) {
  auto src = bgrx(8, 8);
  std::vector<std::uint8_t> buf;
  // One region has equal left and right edges, the next has its bottom above its top. Both are
  // refused before the buffer is touched, so it stays empty.
  EXPECT_FALSE(cropScaleBuf(src.data(), 8, 4, 0, 4, 8, 100, buf));
  EXPECT_FALSE(cropScaleBuf(src.data(), 8, 0, 5, 8, 2, 100, buf));
  EXPECT_TRUE(buf.empty());
  auto big = cropScaleBuf(src.data(), 8, 0, 0, 8, 8, 100, buf);
  const std::uint8_t* data = buf.data();
  auto small = cropScaleBuf(src.data(), 8, 0, 0, 8, 8, 25, buf);
  ASSERT_TRUE(big && small);
  // 2 × 2 × 4 = 16 bytes fit into the 256 already held, so the storage must not move.
  EXPECT_EQ(buf.data(), data);
  EXPECT_EQ(small->w, 2);
  EXPECT_EQ(small->h, 2);
}

TEST(CropScale, BoxFilterOnUnevenRatioStaysInsideTheRegion) {
  // 7 → 3 columns: boxes of 2 or 3 pixels; the last box must stop at x1.
  std::vector<std::uint8_t> src(10 * 2 * 4, 0);
  // Red is ten times the column and the same in both rows, so each mean reveals which columns went
  // into it.
  for (int x = 0; x < 10; ++x)
    for (int y = 0; y < 2; ++y) src[(std::size_t(y) * 10 + std::size_t(x)) * 4 + 2] = std::uint8_t(x * 10);
  std::vector<std::uint8_t> buf;
  auto pic = cropScaleBuf(src.data(), 10, 1, 0, 8, 2, 50, buf);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->w, 3);
  EXPECT_EQ(pic->h, 1);
  // sx = 7/3: boxes [1,3) [3,5) [5,8)
  EXPECT_EQ(pic->pixels[0], (10 + 20) / 2);
  EXPECT_EQ(pic->pixels[4], (30 + 40) / 2);
  // Column 8 holds 80. Taking it in as well would give 65 instead of 60.
  EXPECT_EQ(pic->pixels[8], (50 + 60 + 70) / 3);
}

TEST(Tiles, MergeDirtyExamples) {
  std::vector<dirtyRect> out;
  // 100 × 70: a 2 × 2 grid, bottom-right tile is clipped.
  std::vector<std::uint8_t> d{0, 0, 0, 1};
  // The last flag is column 1, row 1, so the tile starts at 64, 64 and would end at 128, 128
  // without the clipping.
  mergeDirty(d, 2, 2, 100, 70, out);
  EXPECT_EQ(out, (std::vector<dirtyRect>{{64, 64, 100, 70}}));

  d = {1, 1, 1, 0};
  // The top run is two tiles wide but only one tile below it is set, so the run cannot grow down
  // and the lower tile becomes its own rectangle.
  mergeDirty(d, 2, 2, 256, 256, out);
  EXPECT_EQ(out, (std::vector<dirtyRect>{{0, 0, 128, 64}, {0, 64, 64, 128}}));

  d = {1, 1, 1, 1};
  mergeDirty(d, 2, 2, 256, 256, out);
  EXPECT_EQ(out, (std::vector<dirtyRect>{{0, 0, 128, 128}}));
  // Merging clears the flags it uses up, so the grid must be filled again before another call.
  EXPECT_EQ(d, (std::vector<std::uint8_t>{0, 0, 0, 0}));

  // Two runs in one row, the second extends down only where the row below matches.
  d = {1, 0, 1, 1,  //
       0, 0, 1, 1,  //
       1, 1, 1, 0};
  mergeDirty(d, 4, 3, 256, 192, out);
  // The right-hand run grows through the second row and stops at the third, where column 3 is
  // clear. The three tiles there then form one run, including the one under it.
  EXPECT_EQ(out, (std::vector<dirtyRect>{{0, 0, 64, 64}, {128, 0, 256, 128}, {0, 128, 192, 192}}));

  // Bad sizes give nothing instead of reading past the grid.
  d = {1};
  // One flag is given for a grid of four. The list still holds the previous rectangles, so this
  // also shows that it is emptied first.
  mergeDirty(d, 2, 2, 100, 100, out);
  EXPECT_TRUE(out.empty());
}

// An alignment of 0 stands for a scale without a usable exact step, such as 33, and leaves the
// rectangle uncut. Otherwise the box around the changes is widened outwards to multiples of the
// alignment: pixel 71, 11 at alignment 2 becomes 70 to 72 by 10 to 12. Right and bottom edges are
// exclusive throughout.
TEST(Tiles, ChangedBoundsCutsARectangleToWhatChanged) {
  constexpr int W = 200, H = 100;
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> changed;  // pixels
    dirtyRect in;
    int align;
    dirtyRect want;
  } cases[] = {
      {"one pixel", {{70, 10}}, {64, 0, 128, 64}, 1, {70, 10, 71, 11}},
      {"two pixels span the box", {{65, 3}, {120, 60}}, {64, 0, 128, 64}, 1, {65, 3, 121, 61}},
      {"a change outside the rectangle is not its business", {{10, 10}, {70, 10}}, {64, 0, 128, 64}, 1,
       {70, 10, 71, 11}},
      {"half scale keeps even edges", {{71, 11}}, {64, 0, 128, 64}, 2, {70, 10, 72, 12}},
      {"quarter steps never leave the rectangle", {{65, 63}}, {64, 0, 128, 64}, 4, {64, 60, 68, 64}},
      {"the picture's edge ends an aligned box", {{199, 99}}, {192, 64, 200, 100}, 4, {196, 96, 200, 100}},
      {"nothing changed: the rectangle as it was", {}, {0, 0, 64, 64}, 1, {0, 0, 64, 64}},
      {"no exact alignment: the rectangle as it was", {{70, 10}}, {64, 0, 128, 64}, 0, {64, 0, 128, 64}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> prev(std::size_t(W) * H * 4, 50), cur = prev;
    // One channel differs by one step, the smallest change there is, and it must still count.
    for (auto [x, y] : c.changed) cur[(std::size_t(y) * W + std::size_t(x)) * 4 + 1] = 51;
    EXPECT_EQ(changedBounds(cur.data(), prev.data(), W, H, c.in, c.align), c.want) << c.name;
  }
  // Positions stay exact at the scale: multiples of 100 / gcd(scale, 100).
  for (auto [scale, want] : std::vector<std::pair<int, int>>{
           {100, 1}, {50, 2}, {75, 4}, {25, 4}, {80, 5}, {60, 5}, {90, 10}, {33, 0}, {0, 1}, {500, 1}})
    EXPECT_EQ(exactAlignment(scale), want) << scale;
}

// Whatever changes, the cut rectangles hold every changed pixel: copying
// them over the old picture gives the new one.
TEST(Tiles, ChangedBoundsLoseNoChange) {
  constexpr int W = 300, H = 200;
  // The fixed seed repeats the same 200 rounds on each run, so a reported round number can be
  // reproduced.
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::uint8_t> prev(std::size_t(W) * H * 4), cur;
    for (auto& b : prev) b = std::uint8_t(rng() % 4);
    cur = prev;
    // Flipping the top bit always alters the byte, though a second hit on it undoes the first.
    // Zero flips are possible too, and a hit may land in a pixel's fourth byte, which therefore
    // has to be compared like the others.
    for (int n = int(rng() % 30); n > 0; --n) cur[rng() % cur.size()] ^= 0x80;
    const int cols = (W + kTile - 1) / kTile, rows = (H + kTile - 1) / kTile;
    // With every tile marked the merged rectangles cover the whole picture, so a pixel missing at
    // the end can only have been lost by changedBounds.
    std::vector<std::uint8_t> dirty(std::size_t(cols) * rows, 1);
    std::vector<dirtyRect> rects;
    mergeDirty(dirty, cols, rows, W, H, rects);
    int align = std::vector<int>{1, 2, 4, 5}[rng() % 4];
    std::vector<std::uint8_t> viewer = prev;
    for (const auto& r : rects) {
      dirtyRect t = changedBounds(cur.data(), prev.data(), W, H, r, align);
      // Widening to the alignment must not leave the given rectangle, or the copy below could run
      // outside the picture.
      ASSERT_TRUE(t.x0 >= r.x0 && t.y0 >= r.y0 && t.x1 <= r.x1 && t.y1 <= r.y1);
      for (int y = t.y0; y < t.y1; ++y)
        std::memcpy(&viewer[(std::size_t(y) * W + t.x0) * 4], &cur[(std::size_t(y) * W + t.x0) * 4],
                    std::size_t(t.x1 - t.x0) * 4);
    }
    ASSERT_EQ(viewer, cur) << round;
  }
}

TEST(Tiles, Flatness) {
  std::vector<std::uint8_t> flat(16 * 8 * 4, 9);
  EXPECT_DOUBLE_EQ(flatness(flat.data(), 16, 0, 0, 16, 8), 1.0);
  auto noisy = bgrx(16, 8);
  // No pixel here equals its left neighbour, so no sample counts as flat.
  EXPECT_DOUBLE_EQ(flatness(noisy.data(), 16, 0, 0, 16, 8), 0.0);
  // Narrower than 5 columns: no samples.
  EXPECT_DOUBLE_EQ(flatness(flat.data(), 16, 0, 0, 4, 8), 0.0);
  // Half the samples flat: columns 4 and 8 equal their left neighbours, 12 does not.
  std::vector<std::uint8_t> mix(16 * 1 * 4, 0);
  for (int x = 12; x < 16; ++x) mix[std::size_t(x) * 4] = 200;
  for (int x = 8; x < 12; ++x) mix[std::size_t(x) * 4] = 0;
  // Three samples are taken in the row and two are flat, which gives 2 / 3.
  EXPECT_NEAR(flatness(mix.data(), 16, 0, 0, 16, 1), 2.0 / 3.0, 1e-9);
}

TEST(MediaHeader, ExactText) {
  // The headers are compared as whole strings, which fixes the key order, the lack of spaces and
  // the flags written as 1 or 0.
  EXPECT_EQ(frameHeader(960, 540, 1920, 1080, -1, -1, 1700000000123, 70),
            R"({"w":960,"h":540,"sw":1920,"sh":1080,"cx":-1,"cy":-1,"ts":1700000000123,"q":70,"full":1})");
  EXPECT_EQ(tileHeader(32, 64, 50, 35, 32, 32, 5, true, false),
            R"({"x":32,"y":64,"cw":50,"ch":35,"tw":32,"th":32,"ts":5,"last":1,"png":0})");
  EXPECT_EQ(tileHeader(0, 0, 100, 70, 64, 64, 5, false, true),
            R"({"x":0,"y":0,"cw":100,"ch":70,"tw":64,"th":64,"ts":5,"last":0,"png":1})");
  EXPECT_EQ(h264Header(1280, 720, 1920, 1080, 10, 20, 99, true, "avc1.42e01f", 3, std::nullopt),
            R"({"w":1280,"h":720,"sw":1920,"sh":1080,"cx":10,"cy":20,"ts":99,"key":1,"cs":"avc1.42e01f","seq":3})");
  // A value in the last argument adds the "it" key at the end; with nullopt above, the key is left
  // out altogether.
  EXPECT_EQ(h264Header(2, 2, 2, 2, 0, 0, 1, false, "", 1, 77),
            R"({"w":2,"h":2,"sw":2,"sh":2,"cx":0,"cy":0,"ts":1,"key":0,"cs":"","seq":1,"it":77})");
}

struct CapturerTest : ::testing::Test {
  test::FakeScreen screen;
  omb::test::FakeClock clock{1000};
  std::atomic<std::int64_t>& now = clock.now;
  std::unique_ptr<Capturer> cap;
  // The screen needs its size before NewCapturer runs, since creation fails on an empty one. The
  // log is cleared so that logContains cannot match a line from an earlier test.
  void SetUp() override {
    logInit({.prefix = "host", .toStderr = false});
    logClearRecent();
    screen.resize(100, 70);
    auto r = NewCapturer(std::make_unique<test::FakeCapturePlatform>(screen), clock);
    ASSERT_TRUE(r.cap) << r.error;
    cap = std::move(r.cap);
  }
};

TEST_F(CapturerTest, GrabsTheScreenAndReportsCursorRelativeToOrigin) {
  screen.set(3, 4, 1, 2, 3);
  auto f = cap->Grab();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->w, 100);
  EXPECT_EQ(f->h, 70);
  EXPECT_EQ(f->pixels[(4 * 100 + 3) * 4 + 2], 3);
  screen.rect.x = -50;  // noticed as a change at the next sync
  // 600 ms is past the 500 ms during which the capturer keeps using the rectangle it knows.
  now += 600;
  ASSERT_TRUE(cap->Grab());
  EXPECT_EQ(cap->Origin(), (DesktopRect{-50, 0, 100, 70}));
  screen.cursor = Point{-40, 5};
  // The origin is subtracted: -40 - (-50) = 10 across and 5 - 0 = 5 down.
  EXPECT_EQ(cap->CursorPosRelative(), (Point{10, 5}));
  screen.cursor.reset();
  EXPECT_FALSE(cap->CursorPosRelative());
}

TEST_F(CapturerTest, SizeChangeIsNoticedWithin500msAndRebuildsTheSurface) {
  ASSERT_TRUE(cap->Grab());  // first sync at 1000
  screen.resize(120, 80);
  now += 100;
  // Within 500 ms the old size is still used; the copy of the new, larger
  // screen into the old surface fails, which rebuilds at once.
  auto f = cap->Grab();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->w, 120);
  screen.resize(64, 64);
  now += 500;
  f = cap->Grab();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->w, 64);
  EXPECT_EQ(cap->Size(), (std::pair<int, int>{64, 64}));
  // The old size in the message is 120x80, so the rebuild after the failed copy also updated the
  // remembered size.
  EXPECT_TRUE(logContains("桌面尺寸变化：120x80@(0,0) → 64x64@(0,0)，重建采集缓冲"));
}

TEST_F(CapturerTest, FailuresGiveNoFrameAndRecover) {
  screen.failCopies = 2;  // the copy and the copy after the rebuild
  EXPECT_FALSE(cap->Grab());
  // The clock has not moved, so a failed Grab is followed by a fresh try at once.
  EXPECT_TRUE(cap->Grab());
  screen.failCopies = 1;  // one failure: rebuilt and copied again
  EXPECT_TRUE(cap->Grab());

  screen.resize(0, 0);
  screen.rect = {0, 0, 0, 0};
  screen.failCopies = 1;
  EXPECT_FALSE(cap->Grab());  // cannot rebuild without a size
  screen.resize(50, 50);
  // The clock moves on so that the capturer looks at the screen again and finds the new size.
  now += 1000;
  EXPECT_TRUE(cap->Grab());

  screen.resize(60, 60);
  screen.failSurfaces = 1;
  now += 1000;
  EXPECT_FALSE(cap->Grab());
  EXPECT_TRUE(logContains("重建采集缓冲失败: surface failed"));
  // The failed surface is retried on the very next call, without waiting for another size check to
  // fall due.
  EXPECT_TRUE(cap->Grab());
}

TEST_F(CapturerTest, CopiesOnlyWhenThePlatformMaySeeAChange) {
  for (bool tracks : {false, true}) {
    SCOPED_TRACE(tracks);
    screen.tracksDamage = tracks;
    // Damage is set by hand so that the first Grab of the round has to copy, also in the second
    // round, where the surface is already filled.
    screen.damaged = true;
    auto f = cap->Grab();
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->unchanged);
    int copies = screen.copies;
    // Nothing was drawn in between. A platform that tracks damage skips the copy and keeps the
    // serial; the other copies again and issues a new serial, although the pixels are the same.
    auto g = cap->Grab();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->unchanged, tracks);
    EXPECT_EQ(g->serial == f->serial, tracks);
    EXPECT_EQ(g->pixels, f->pixels);
    EXPECT_EQ(screen.copies, copies + (tracks ? 0 : 1));

    screen.set(3, 4, 1, 2, 77);
    g = cap->Grab();
    ASSERT_TRUE(g);
    EXPECT_FALSE(g->unchanged);
    EXPECT_NE(g->serial, f->serial);
    EXPECT_EQ(g->pixels[(4 * 100 + 3) * 4 + 2], 77);

    // A rebuilt surface holds nothing yet: copied though nothing was drawn.
    screen.rect.x -= 10;
    // The origin moved by 10 and the size did not change, which is enough for a rebuild once the
    // check is due.
    now += 600;
    copies = screen.copies;
    g = cap->Grab();
    ASSERT_TRUE(g);
    EXPECT_FALSE(g->unchanged);
    EXPECT_EQ(screen.copies, copies + 1);
    EXPECT_EQ(g->pixels[(4 * 100 + 3) * 4 + 2], 77);
  }
}

TEST(NewCapturer, ReportsResetErrors) {
  test::FakeScreen s;
  s.rect = {0, 0, 0, 0};
  auto r = NewCapturer(std::make_unique<test::FakeCapturePlatform>(s));
  // Failure is reported as an empty cap with a text in error, so callers must test cap before
  // using it. A null platform is turned down in the same way.
  EXPECT_FALSE(r.cap);
  EXPECT_EQ(r.error, "无法获取屏幕尺寸");
  EXPECT_FALSE(NewCapturer(nullptr).cap);
}

}  // namespace
}  // namespace omb::video

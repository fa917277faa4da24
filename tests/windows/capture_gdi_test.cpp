// The Windows capture platform on a real (Wine) desktop: its size, the GDI
// grab of a window's known pixels, the cursor, the input desktop.
#include <windows.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "common/log.h"
#include "host/video/capturer.h"
#include "tests/windows/capture_grab.h"

namespace omb::video {
namespace {

using omb::test::PatternWindow;
using omb::test::grabShowing;

// Tests screen capture with ZP_DXGI set to "0", where frames are copied by BitBlt: first the
// desktop's geometry and the cursor, then the pixels of a window with a known pattern. Each test
// sets the variable before it creates the platform, and TearDown overwrites it so that the choice
// does not carry into a later test. NewCapturer takes the platform over and returns a capturer or
// an error text.
struct CaptureTest : ::testing::Test {
  void SetUp() override {
    logInit({.prefix = "host", .toStderr = false, .ringLines = 2000});
    logClearRecent();
  }
  void TearDown() override { _putenv_s("ZP_DXGI", ""); }
};

TEST_F(CaptureTest, GdiSurfaceCoversTheVirtualDesktop) {
  _putenv_s("ZP_DXGI", "0");
  auto plat = createCapturePlatform();
  ASSERT_TRUE(plat);
  EXPECT_EQ(plat->virtualDesktop(), (DesktopRect{0, 0, 1280, 800}));
  EXPECT_EQ(plat->primaryScreen(), (DesktopRect{0, 0, 1280, 800}));
  EXPECT_STREQ(plat->copyName(), "BitBlt");
  EXPECT_TRUE(plat->inputDesktopReachable());
  auto r = NewCapturer(std::move(plat));
  ASSERT_TRUE(r.cap) << r.error;
  EXPECT_EQ(r.cap->Origin(), (DesktopRect{0, 0, 1280, 800}));
  ASSERT_TRUE(SetCursorPos(321, 123));
  EXPECT_EQ(r.cap->CursorPosRelative(), (Point{321, 123}));
}

TEST_F(CaptureTest, GrabsTheExactPixelsOfAWindowAndSeesItRepainted) {
  _putenv_s("ZP_DXGI", "0");
  auto r = NewCapturer(createCapturePlatform());
  ASSERT_TRUE(r.cap) << r.error;
  PatternWindow win(100, 80, 256, 128, 0);
  ASSERT_TRUE(win.ok()) << win.error();
  auto f = grabShowing(*r.cap, win);
  ASSERT_TRUE(f);
  // Has to run before the second grab: both frames point at the same memory, so f->pixels then
  // shows the pattern of salt 9.
  ASSERT_TRUE(win.shownIn(f->pixels, f->w, f->h));
  EXPECT_EQ(f->w, 1280);
  EXPECT_EQ(f->h, 800);
  EXPECT_FALSE(f->unchanged);
  EXPECT_EQ(f->serial >> 63, 0u);  // a GDI copy

  win.redraw(9);
  auto g = grabShowing(*r.cap, win);
  ASSERT_TRUE(g);
  EXPECT_TRUE(win.shownIn(g->pixels, g->w, g->h));
  EXPECT_EQ(g->pixels, f->pixels);  // the surface is reused
  EXPECT_GT(g->serial, f->serial);
}

}  // namespace
}  // namespace omb::video

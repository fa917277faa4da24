// DXGI desktop duplication asked first on every grab through the Windows
// capture platform; where the system has no duplication (Wine), every grab
// still shows the screen, from GDI, and DXGI rests after ten failures.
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

struct DxgiFallbackTest : ::testing::Test {
  void SetUp() override {
    logInit({.prefix = "host", .toStderr = false, .ringLines = 2000});
    logClearRecent();
  }
  void TearDown() override { _putenv_s("ZP_DXGI_DEBUG", ""); }
};

TEST_F(DxgiFallbackTest, WithoutDuplicationEveryGrabComesFromGdi) {
  _putenv_s("ZP_DXGI_DEBUG", "1");
  auto r = NewCapturer(createCapturePlatform());
  ASSERT_TRUE(r.cap) << r.error;
  PatternWindow win(300, 200, 200, 100, 5);
  ASSERT_TRUE(win.ok()) << win.error();
  ASSERT_TRUE(grabShowing(*r.cap, win));
  // Every grab is right whoever answers it; duplication is tried until it
  // has failed ten times in a row, then rests for a minute.
  bool viaDxgi = false;
  for (int i = 0; i < 12; ++i) {
    auto f = r.cap->Grab();
    ASSERT_TRUE(f);
    EXPECT_TRUE(win.shownIn(f->pixels, f->w, f->h)) << i;
    viaDxgi = viaDxgi || (f->serial >> 63) != 0;
  }
  if (viaDxgi) {
    EXPECT_TRUE(logContains("抓屏加速：DXGI Desktop Duplication 已启用（1280x800，ReleaseFrame 槽位 14）"));
  } else {
    EXPECT_TRUE(logContains("DXGI 抓屏初始化连续失败 10 次，先退回 BitBlt，1m0s 后再试（1280x800@0,0）"));
    EXPECT_TRUE(logContains("DXGI[dbg] init: release dupl=0"));
    // Resting: grabs go straight to GDI without asking the worker.
    logClearRecent();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.cap->Grab());
    EXPECT_FALSE(logContains("DXGI[dbg]"));
  }
}

}  // namespace
}  // namespace omb::video

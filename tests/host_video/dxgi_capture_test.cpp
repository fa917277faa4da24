// The DXGI capture worker over a scripted duplication: warm-up, frames and
// the cached frame of a still screen, the outcomes of an acquisition, the
// release check, cool-downs, the environment switches and a stuck worker.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/log.h"
#include "host/video/dxgi_capture.h"
#include "host/video/dxgi_text.h"
#include "host/video/dxgi_worker.h"
#include "tests/host_video/fake_capture.h"
#include "tests/host_video/fake_duplication.h"
#include "tests/support/fake_clock.h"

namespace omb::video {
namespace {

using test::FakeDuplication;
using test::FakeDuplicationPlatform;
using Calls = std::vector<std::string>;
constexpr std::uint32_t kFail = 0x80004005, kInvalidCall = 0x887A0001;

int countLines(std::string_view needle) {
  int n = 0;
  for (const auto& l : logRecent()) n += l.find(needle) != std::string::npos;
  return n;
}

struct DxgiWorkerTest : ::testing::Test {
  omb::test::FakeClock clock;
  DxgiCooldown cool{clock};
  DxgiTrace trace{true};
  FakeDuplication dup;
  DxgiWorker worker{&dup, cool, clock, trace};

  void SetUp() override {
    logInit({.prefix = "host", .toStderr = false, .ringLines = 2000});
    logClearRecent();
  }
  DxgiReply grab(int w = 1280, int h = 800) { return worker.handle(0, 0, w, h); }
  // Opened, warmed up and delivering its first frame.
  DxgiReply delivering() {
    dup.acquires = {dxgi::kWaitTimeout, dxgi::kOk};  // release check, first frame
    DxgiReply r = grab();
    dup.clear();
    return r;
  }
};

TEST_F(DxgiWorkerTest, WarmsUpThenDeliversAndRepeatsTheLastFrameOfAStillScreen) {
  // Release check unverifiable (no frame), then three warm-up waits, then polls.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(grab().ok);
  EXPECT_EQ(dup.calls, (Calls{"open", "acquire(150)", "acquire(120)", "acquire(120)", "acquire(120)",
                              "acquire(0)", "acquire(0)"}));
  dup.clear();
  dup.acquires = {dxgi::kOk};
  DxgiReply f = grab();
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(dup.calls, (Calls{"acquire(0)", "release"}));
  EXPECT_EQ(f.w, 1280);
  EXPECT_EQ(f.h, 800);
  EXPECT_EQ(f.pix[0], 1);
  EXPECT_EQ(f.pix[1280 * 800 * 4 - 1], 1);
  EXPECT_NE(f.serial & kDxgiSerialBit, 0u);
  EXPECT_TRUE(logContains("抓屏加速：DXGI Desktop Duplication 已启用（1280x800，ReleaseFrame 槽位 14）"));

  // Nothing changed: the same frame again, and no waiting.
  DxgiReply same = grab();
  ASSERT_TRUE(same.ok);
  EXPECT_EQ(same.pix, f.pix);
  EXPECT_EQ(same.serial, f.serial);
  dup.acquires = {dxgi::kOk};
  DxgiReply next = grab();
  ASSERT_TRUE(next.ok);
  EXPECT_EQ(next.pix[0], 2);
  EXPECT_NE(next.serial, f.serial);
  EXPECT_EQ(countLines("已启用"), 1);
  EXPECT_EQ(dup.opened, 1);
}

TEST_F(DxgiWorkerTest, EachAcquisitionOutcome) {
  struct Case {
    const char* name;
    std::uint32_t hr;
    FrameCopy copy;
    bool frame;      // a frame is answered (the new or the cached one)
    bool keepsDup;   // the duplication stays open
    Calls calls;
  } cases[] = {
      {"still", dxgi::kWaitTimeout, FrameCopy::copied, true, true, {"acquire(0)"}},
      {"access lost", dxgi::kAccessLost, FrameCopy::copied, true, false, {"acquire(0)", "close"}},
      {"not available", dxgi::kNotCurrentlyAvailable, FrameCopy::copied, true, false, {"acquire(0)", "close"}},
      {"other error", kFail, FrameCopy::copied, true, false, {"acquire(0)", "close"}},
      {"no texture", dxgi::kOk, FrameCopy::noTexture, true, true, {"acquire(0)", "release"}},
      {"map failed", dxgi::kOk, FrameCopy::mapFailed, true, true, {"acquire(0)", "release"}},
      {"wrong format or size", dxgi::kOk, FrameCopy::wrongFrame, false, false, {"acquire(0)", "release", "close"}},
      {"no staging texture", dxgi::kOk, FrameCopy::noStaging, false, false, {"acquire(0)", "release", "close"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDuplication d;
    DxgiWorker w(&d, cool, clock, trace);
    d.acquires = {dxgi::kWaitTimeout, dxgi::kOk};
    DxgiReply first = w.handle(0, 0, 1280, 800);
    ASSERT_TRUE(first.ok);
    d.clear();
    d.acquires = {c.hr};
    d.copies = {c.copy};
    DxgiReply r = w.handle(0, 0, 1280, 800);
    EXPECT_EQ(r.ok, c.frame);
    if (r.ok) {
      EXPECT_EQ(r.serial, first.serial);  // the cached frame
      EXPECT_EQ(r.pix[0], 1);
    }
    EXPECT_EQ(d.isOpen(), c.keepsDup);
    EXPECT_EQ(d.calls, c.calls);
  }
  EXPECT_EQ(countLines("DXGI AcquireNextFrame 失败 hr=0x80004005，重建 duplication"), 1);
}

TEST_F(DxgiWorkerTest, UnexpectedErrorsAreLoggedAtMostEveryFiveSeconds) {
  delivering();
  dup.acquires = {kFail};
  grab();
  EXPECT_FALSE(dup.isOpen());
  // Each later grab opens again (the release check sees a still screen) and fails again.
  for (int i = 0; i < 2; ++i) {
    clock += 2000;
    dup.acquires = {dxgi::kWaitTimeout, kFail};
    grab();
    EXPECT_FALSE(dup.isOpen());
  }
  EXPECT_EQ(countLines("AcquireNextFrame 失败"), 1);
  clock += 1001;
  dup.acquires = {dxgi::kWaitTimeout, kFail};
  grab();
  EXPECT_EQ(countLines("AcquireNextFrame 失败"), 2);
}

TEST_F(DxgiWorkerTest, SizeChangeReopensAndDropsTheOldFrame) {
  ASSERT_TRUE(delivering().ok);
  dup.output = {0, 0, 1024, 768};
  DxgiReply r = grab(1024, 768);
  EXPECT_FALSE(r.ok);  // warming up on the new duplication: no frame of the old size
  EXPECT_EQ(dup.calls, (Calls{"close", "open", "acquire(150)", "acquire(120)"}));
  dup.acquires = {dxgi::kOk};
  r = grab(1024, 768);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.w, 1024);
  EXPECT_EQ(r.h, 768);
}

TEST_F(DxgiWorkerTest, TenFailedInitialisationsRestDxgiForAMinute) {
  // Two monitors: the virtual desktop is no single output.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(worker.handle(0, 0, 2560, 800).ok);
    EXPECT_FALSE(cool.cooling());
    EXPECT_EQ(worker.initFails(), 9);
    EXPECT_FALSE(worker.handle(0, 0, 2560, 800).ok);
    EXPECT_TRUE(cool.cooling());
    EXPECT_EQ(worker.initFails(), 0);
    EXPECT_EQ(countLines("DXGI 抓屏初始化连续失败 10 次，先退回 BitBlt，1m0s 后再试（2560x800@0,0）"), round + 1);
    clock += 59'999;
    EXPECT_TRUE(cool.cooling());
    clock += 1;
    EXPECT_FALSE(cool.cooling());
  }
  // No duplication on this system at all counts the same.
  DxgiWorker none(nullptr, cool, clock, trace);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(none.handle(0, 0, 1280, 800).ok);
  EXPECT_TRUE(cool.cooling());
}

TEST_F(DxgiWorkerTest, ReleaseCheckOnEveryNewDuplication) {
  struct Case {
    const char* name;
    std::deque<std::uint32_t> acquires;
    bool opens, verified;
    Calls calls;
    const char* trace;
  } cases[] = {
      {"no frame to check with", {dxgi::kWaitTimeout}, true, false, {"open", "acquire(150)"}, nullptr},
      {"frame released, screen still", {dxgi::kOk, dxgi::kWaitTimeout}, true, true,
       {"open", "acquire(150)", "release", "acquire(150)"}, "DXGI[dbg] ReleaseFrame 槽位 = 14"},
      {"frame released, next frame there", {dxgi::kOk, dxgi::kOk}, true, true,
       {"open", "acquire(150)", "release", "acquire(150)", "release"}, "DXGI[dbg] ReleaseFrame 槽位 = 14"},
      {"frame not released", {dxgi::kOk, kInvalidCall}, false, false,
       {"open", "acquire(150)", "release", "acquire(150)", "refused"},
       "DXGI[dbg] ReleaseFrame 槽位 14 不对（再取帧 hr=0x887A0001）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logClearRecent();
    FakeDuplication d;
    DxgiWorker w(&d, cool, clock, trace);
    d.acquires = c.acquires;
    d.acquires.push_back(dxgi::kWaitTimeout);  // the warm-up acquisition
    w.handle(0, 0, 1280, 800);
    EXPECT_EQ(d.isOpen(), c.opens);
    EXPECT_EQ(w.releaseVerified(), c.verified);
    if (c.opens) d.calls.pop_back();  // the warm-up acquisition
    EXPECT_EQ(d.calls, c.calls);
    if (c.trace) {
      EXPECT_TRUE(logContains(c.trace));
    }
    if (!c.verified) continue;
    // Verified once: later duplications only take a frame out of the way.
    d.closeDuplication();
    d.clear();
    d.acquires = {dxgi::kOk};
    w.handle(0, 0, 1280, 800);
    EXPECT_EQ(d.calls, (Calls{"open", "acquire(60)", "release", "acquire(120)"}));
  }
}

TEST_F(DxgiWorkerTest, TracesOnlyWithTheDebugSwitch) {
  DxgiTrace quiet(false);
  FakeDuplication d;
  DxgiWorker w(&d, cool, clock, quiet);
  d.acquires = {dxgi::kOk, dxgi::kWaitTimeout};
  w.handle(0, 0, 1280, 800);
  EXPECT_TRUE(w.releaseVerified());
  EXPECT_FALSE(logContains("DXGI[dbg]"));
}

TEST(DxgiText, CompactDurations) {
  EXPECT_EQ(compactDuration(2000), "2s");
  EXPECT_EQ(compactDuration(60'000), "1m0s");
  EXPECT_EQ(compactDuration(30'000), "30s");
  EXPECT_EQ(compactDuration(250), "250ms");
  EXPECT_EQ(compactDuration(1500), "1.5s");
  EXPECT_EQ(compactDuration(0), "0s");
}

// ---- The worker thread and the grabbing side ----

struct DxgiCaptureTest : ::testing::Test {
  omb::test::FakeClock clock;
  FakeDuplicationPlatform platform;

  void SetUp() override {
    logInit({.prefix = "host", .toStderr = false, .ringLines = 2000});
    logClearRecent();
  }
};

TEST_F(DxgiCaptureTest, FramesComeFromTheWorker) {
  platform.dup->acquires = {dxgi::kWaitTimeout, dxgi::kWaitTimeout, dxgi::kOk};
  DxgiCapture cap(platform, clock, DxgiSettings{});
  EXPECT_FALSE(cap.grab(0, 0, 0, 800));
  EXPECT_FALSE(cap.grab(0, 0, 1280, 800));  // warming up
  auto f = cap.grab(0, 0, 1280, 800);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->w, 1280);
  EXPECT_EQ(f->h, 800);
  EXPECT_EQ(f->pixels[0], 1);
  EXPECT_FALSE(f->unchanged);
  auto g = cap.grab(0, 0, 1280, 800);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->serial, f->serial);
  EXPECT_EQ(platform.created, 1);
  EXPECT_FALSE(cap.cooling());
}

TEST_F(DxgiCaptureTest, EnvironmentSwitchesAndRemoteSessions) {
  struct Case {
    const char* zpDxgi;
    bool remote;
    bool tried;  // the worker was asked
    bool remoteLog;
  } cases[] = {
      {"0", false, false, false},
      {"", true, false, true},
      {"1", true, true, false},
      {"yes", true, false, true},  // only "1" overrides
      {"", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "ZP_DXGI=" << c.zpDxgi << " remote=" << c.remote);
    logClearRecent();
    FakeDuplicationPlatform p;
    p.remote = c.remote;
    p.dup->acquires = {dxgi::kWaitTimeout, dxgi::kOk};
    DxgiCapture cap(p, clock, DxgiSettings{.zpDxgi = c.zpDxgi});
    auto f = cap.grab(0, 0, 1280, 800);
    EXPECT_EQ(bool(f), c.tried);
    EXPECT_EQ(p.created, c.tried ? 1 : 0);
    EXPECT_EQ(cap.cooling(), !c.tried);
    // Off for good: not even a day later.
    clock += 86'400'000;
    EXPECT_EQ(bool(cap.grab(0, 0, 1280, 800)), c.tried);
    EXPECT_EQ(countLines("RDP 会话：跳过 DXGI Desktop Duplication（它只能抓控制台桌面），改用 BitBlt"),
              c.remoteLog ? 1 : 0);
  }
}

TEST_F(DxgiCaptureTest, AStuckWorkerRestsDxgiForHalfAMinute) {
  FakeDuplication& d = *platform.dup;
  d.gate.armed = true;
  DxgiCapture cap(platform, clock, DxgiSettings{.zpDxgi = "", .debug = false, .queueWaitMs = 5, .replyWaitMs = 5});
  // The worker hangs in the system on the first request.
  EXPECT_FALSE(cap.grab(0, 0, 1280, 800));
  d.gate.waitInside();
  EXPECT_TRUE(cap.cooling());
  EXPECT_EQ(countLines("DXGI 抓屏 5ms 未回包（线程疑似卡住），先冷却 30 秒改走 BitBlt"), 1);
  EXPECT_FALSE(cap.grab(0, 0, 1280, 800));  // resting: not even queued
  clock += DxgiCapture::kStuckCoolMs - 1;
  EXPECT_TRUE(cap.cooling());
  clock += 1;
  EXPECT_FALSE(cap.cooling());
  // Still stuck: the next request waits in the queue, unanswered.
  EXPECT_FALSE(cap.grab(0, 0, 1280, 800));
  EXPECT_EQ(countLines("未回包"), 2);
  clock += DxgiCapture::kStuckCoolMs;
  // The queue is full: rests again, without a line.
  EXPECT_FALSE(cap.grab(0, 0, 1280, 800));
  EXPECT_TRUE(cap.cooling());
  EXPECT_EQ(countLines("未回包"), 2);
  d.gate.release();
}

TEST_F(DxgiCaptureTest, GrabsFromSeveralThreadsEachGetAnAnswer) {
  platform.dup->acquires = {dxgi::kWaitTimeout, dxgi::kOk};
  // Waits long enough that a busy machine never makes them run out.
  DxgiCapture cap(platform, clock, DxgiSettings{.zpDxgi = "", .debug = false, .queueWaitMs = 10'000, .replyWaitMs = 10'000});
  ASSERT_TRUE(cap.grab(0, 0, 1280, 800));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) ok += cap.grab(0, 0, 1280, 800).has_value();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 600);
  EXPECT_FALSE(cap.cooling());
}

// The fake desktop with the duplication asked first, as the Windows platform does.
class AcceleratedFake final : public CapturePlatform {
 public:
  AcceleratedFake(test::FakeScreen& s, DxgiCapture& dxgi) : gdi_(s), dxgi_(dxgi) {}
  DesktopRect virtualDesktop() override { return gdi_.virtualDesktop(); }
  DesktopRect primaryScreen() override { return gdi_.primaryScreen(); }
  std::optional<std::string> createSurface(int w, int h) override { return gdi_.createSurface(w, h); }
  bool copy(int x, int y, int w, int h) override { return gdi_.copy(x, y, w, h); }
  const std::uint8_t* surfacePixels() override { return gdi_.surfacePixels(); }
  void releaseSurface() override { gdi_.releaseSurface(); }
  std::optional<Frame> grabAccelerated(int x, int y, int w, int h) override { return dxgi_.grab(x, y, w, h); }
  bool inputDesktopReachable() override { return true; }
  std::optional<Point> cursorPos() override { return std::nullopt; }

 private:
  test::FakeCapturePlatform gdi_;
  DxgiCapture& dxgi_;
};

TEST_F(DxgiCaptureTest, CapturerTakesDuplicationFramesAndFallsBackToTheCopy) {
  test::FakeScreen screen;
  screen.resize(1280, 800);
  screen.fill(0, 0, 1280, 800, 70);
  FakeDuplication& d = *platform.dup;
  d.acquires = {dxgi::kWaitTimeout, dxgi::kWaitTimeout, dxgi::kOk};  // release check, warm-up, a frame
  DxgiCapture dxgi(platform, clock, DxgiSettings{});
  Capturer cap(std::make_unique<AcceleratedFake>(screen, dxgi), clock);
  ASSERT_FALSE(cap.resetNow());
  auto f = cap.Grab();  // warming up: the copy
  ASSERT_TRUE(f);
  EXPECT_EQ(f->pixels[0], 70);
  EXPECT_EQ(f->serial & kDxgiSerialBit, 0u);
  f = cap.Grab();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->pixels[0], 1);  // the duplication's frame
  EXPECT_NE(f->serial & kDxgiSerialBit, 0u);
  EXPECT_EQ(cap.Grab()->serial, f->serial);  // a still screen

  // The desktop changes size while the duplication delivers.
  screen.resize(1024, 768);
  screen.fill(0, 0, 1024, 768, 20);
  d.output = {0, 0, 1024, 768};
  d.acquires = {dxgi::kAccessLost};
  f = cap.Grab();  // access lost: the last frame once more
  ASSERT_TRUE(f);
  EXPECT_EQ(f->w, 1280);
  // The old size matches no output now: the copy serves and notices the new size.
  clock += 500;
  f = cap.Grab();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->w, 1024);
  EXPECT_EQ(f->h, 768);
  EXPECT_EQ(f->pixels[0], 20);
  EXPECT_TRUE(logContains("桌面尺寸变化：1280x800@(0,0) → 1024x768@(0,0)，重建采集缓冲"));
  // At the new size the duplication opens again.
  d.acquires = {dxgi::kWaitTimeout, dxgi::kOk};
  f = cap.Grab();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->w, 1024);
  EXPECT_NE(f->serial & kDxgiSerialBit, 0u);
}

}  // namespace
}  // namespace omb::video

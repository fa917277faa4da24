#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <utility>

#include "common/log.h"
#include "common/message.h"
#include "tests/host_video/fake_capture.h"

namespace omb::video {
namespace {

using test::SentMsg;
using test::StreamRig;

Json hdr(const SentMsg& m) { return parseObject(m.header).value_or(Json::object()); }

// Every rule holds whether or not the platform can tell a still screen.
struct StreamTest : ::testing::TestWithParam<bool> {
  void SetUp() override {
    logInit({.prefix = "host", .toStderr = false});
    logClearRecent();
  }
};
INSTANTIATE_TEST_SUITE_P(Damage, StreamTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Tracked" : "Unknown"; });

struct StreamDamageTest : ::testing::Test {
  void SetUp() override { logInit({.prefix = "host", .toStderr = false}); }
};

TEST_P(StreamTest, FirstPassAnnouncesAndSendsAWholeFrameThenStillSendsNothing) {
  StreamRig rig(100, 70, GetParam());
  rig.screen.fill(0, 0, 100, 70, 40);
  auto sent = rig.pass();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, 1);
  EXPECT_TRUE(sent[0].key);
  Json h = hdr(sent[0]);
  EXPECT_EQ(h["w"], 100);
  EXPECT_EQ(h["sw"], 100);
  EXPECT_EQ(h["sh"], 70);
  EXPECT_EQ(h["q"], 70);
  EXPECT_EQ(h["cx"], -1);
  EXPECT_EQ(sent[0].payload[0], 0xFF);  // a JPEG file
  EXPECT_EQ(sent[0].payload[1], 0xD8);
  ASSERT_EQ(rig.json.size(), 1u);
  EXPECT_EQ(rig.json[0], R"({"h":70,"t":"agent.screen","w":100})");
  EXPECT_EQ(rig.flags.scrW.load(), 100);
  EXPECT_EQ(rig.flags.framesSent.load(), 1);

  // Still screen: 30 s of passes send nothing, including the resend guard.
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(rig.pass().empty()) << i;
  EXPECT_EQ(rig.flags.framesSent.load(), 1);
  EXPECT_EQ(rig.json.size(), 1u);

  // Bottom-right pixel changes: a tile of just that pixel.
  rig.screen.set(99, 69, 1, 2, 3);
  std::int64_t t0 = rig.now;
  sent = rig.pass();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, 3);
  EXPECT_FALSE(sent[0].key);
  EXPECT_EQ(sent[0].header,
            R"({"x":99,"y":69,"cw":100,"ch":70,"tw":1,"th":1,"ts":)" + std::to_string(t0) + R"(,"last":1,"png":0})");
  EXPECT_TRUE(rig.pass().empty());
}

TEST_P(StreamTest, PacingFollowsTheFrameRate) {
  StreamRig rig(64, 64, GetParam());
  rig.ctrl.fps = 10;
  std::int64_t t = rig.now;
  rig.pass();
  EXPECT_EQ(rig.now - t, 100);
  rig.ctrl.fps = 0;  // counts as 20
  t = rig.now;
  rig.pass();
  EXPECT_EQ(rig.now - t, 50);
}

// Waits between looks, as (slept ms, how it ended) per call, for a sequence
// of passes where input may arrive some ms into a wait.
TEST(InputPacer, InputBringsTheNextLookForwardAndOneMoreLookFollows) {
  using test::FakeStreamHost;
  struct Pass {
    int took;      // ms the pass's work took after its look
    int rest;      // what is left of the frame period
    int inputAt;   // input arrives this many ms into the wait; -1: none
    int waited;    // ms from the end of the pass to the next look
    Wake result;
  };
  struct Case {
    const char* name;
    std::vector<Pass> passes;
  } cases[] = {
      {"no input: the whole rest", {{5, 28, -1, 28, Wake::timeout}, {5, 28, -1, 28, Wake::timeout}}},
      {"input late in the period: look 3 ms later, once more 12 ms after it, then the period",
       {{5, 28, 20, 23, Wake::woken}, {3, 30, -1, 9, Wake::timeout}, {3, 30, -1, 30, Wake::timeout}}},
      {"input right after a look: no closer than 16 ms to it",
       {{2, 31, 1, 14, Wake::woken}, {3, 30, -1, 9, Wake::timeout}}},
      {"input during the look-again wait starts another round",
       {{2, 31, 30, 33, Wake::woken}, {3, 30, 4, 13, Wake::woken}, {3, 30, -1, 9, Wake::timeout}}},
      {"a pass that used its whole period still clears the look-again",
       {{2, 31, 25, 28, Wake::woken}, {40, 0, -1, 0, Wake::timeout}, {3, 30, -1, 30, Wake::timeout}}},
  };
  for (const auto& c : cases) {
    FakeStreamHost host;
    video::InputPacer pacer;
    int inputAt = -1;
    host.onSleepOrWake = [&](int ms) {
      if (inputAt >= 0 && inputAt < ms) {
        host.now += inputAt;
        return Wake::woken;
      }
      host.now += ms;
      return Wake::timeout;
    };
    for (std::size_t i = 0; i < c.passes.size(); ++i) {
      const Pass& p = c.passes[i];
      std::int64_t lookAt = host.now.load();
      host.now += p.took;
      inputAt = p.inputAt;
      std::int64_t before = host.now.load();
      EXPECT_EQ(pacer.wait(host, lookAt, p.rest), p.result) << c.name << " pass " << i;
      EXPECT_EQ(host.now.load() - before, p.waited) << c.name << " pass " << i;
    }
  }
}

// A click's repaint that the input-started grab missed goes out on the look
// that follows it, well before the frame period ends.
TEST(InputPacer, TheRepaintAfterAClickIsSentOnTheFollowingLook) {
  StreamRig rig(640, 128, false);
  rig.ctrl.fps = 10;  // a 100 ms period
  rig.screen.fill(0, 0, 640, 128, 40);
  ASSERT_FALSE(rig.pass().empty());
  int waits = 0;
  rig.host.onSleepOrWake = [&](int ms) {
    // The click arrives 30 ms into the first wait; the program repaints
    // 5 ms after the grab it woke.
    if (++waits == 1) {
      rig.host.now += 30;
      return Wake::woken;
    }
    rig.host.now += ms;
    return Wake::timeout;
  };
  std::int64_t start = rig.now;
  EXPECT_TRUE(rig.pass().empty());  // still screen; the wait ends on the click
  EXPECT_EQ(rig.now - start, 30 + video::InputPacer::kSettleMs);
  std::int64_t clickLook = rig.now;
  EXPECT_TRUE(rig.pass().empty());  // the look it started: not repainted yet
  rig.screen.fill(0, 0, 8, 8, 200);
  EXPECT_EQ(rig.now - clickLook, video::InputPacer::kLookAgainMs);
  auto sent = rig.pass();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, 3);
}

TEST_P(StreamTest, FortyFivePercentDirtySendsAWholeFrameFortyFourSendsTiles) {
  for (auto [n, full] : std::vector<std::pair<int, bool>>{{44, false}, {45, true}}) {
    StreamRig rig(640, 640, GetParam());  // 10 × 10 tiles
    rig.pass();
    // Dirty tiles on a checkerboard so that no two merge.
    int k = 0;
    for (int r = 0; r < 10 && k < n; ++r)
      for (int c = (r % 2); c < 10 && k < n; c += 2, ++k) rig.screen.set(c * 64 + 5, r * 64 + 5, 9, 9, 9);
    ASSERT_EQ(k, n);
    auto sent = rig.pass();
    if (full) {
      ASSERT_EQ(sent.size(), 1u) << n;
      EXPECT_EQ(sent[0].kind, 1);
    } else {
      ASSERT_EQ(sent.size(), std::size_t(n));
      for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].kind, 3);
        EXPECT_EQ(hdr(sent[i])["last"], i + 1 == sent.size() ? 1 : 0);
      }
    }
  }
}

TEST_P(StreamTest, MergedRectanglesAreSentAsTiles) {
  StreamRig rig(640, 640, GetParam());
  rig.pass();
  rig.screen.set(0, 0, 1, 1, 1);
  rig.screen.set(70, 0, 1, 1, 1);
  rig.screen.set(0, 70, 1, 1, 1);
  auto sent = rig.pass();
  // Two dirty tiles side by side make one rectangle, cut to what changed.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(hdr(sent[0])["x"], 0);
  EXPECT_EQ(hdr(sent[0])["tw"], 71);
  EXPECT_EQ(hdr(sent[0])["th"], 1);
  EXPECT_EQ(hdr(sent[1])["y"], 70);
  EXPECT_EQ(hdr(sent[1])["tw"], 1);
}

TEST_P(StreamTest, RefusedTileIsSentAgainNextPass) {
  StreamRig rig(200, 200, GetParam());
  rig.pass();
  rig.screen.set(10, 10, 5, 5, 5);
  rig.screen.set(150, 150, 5, 5, 5);
  // Refuse the first tile only.
  int seen = 0;
  rig.accept = [&](const SentMsg&) { return ++seen != 1; };
  auto sent = rig.pass();
  EXPECT_EQ(rig.offered.size(), 2u);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(hdr(sent[0])["x"], 150);
  sent = rig.pass();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(hdr(sent[0])["x"], 10);
  EXPECT_EQ(hdr(sent[0])["last"], 1);
  EXPECT_TRUE(rig.pass().empty());
}

TEST_P(StreamTest, RefusedTilesAreOfferedAgainEveryPass) {
  StreamRig rig(640, 640, GetParam());
  rig.pass();
  rig.screen.set(10, 10, 5, 5, 5);
  rig.accept = [](const SentMsg& m) { return m.kind == 1; };  // tiles never get through
  std::int64_t start = rig.now;
  while (rig.now - start < 11000) {
    rig.pass();
    ASSERT_EQ(rig.offered.size(), 1u);
    ASSERT_EQ(rig.offered[0].kind, 3);
  }
  rig.accept = [](const SentMsg&) { return true; };
  EXPECT_EQ(rig.pass().size(), 1u);
  EXPECT_TRUE(rig.pass().empty());
}

TEST_P(StreamTest, ScaleFiftyTilePositions) {
  StreamRig rig(256, 256, GetParam());
  rig.ctrl.scale = 50;
  rig.abr.resetABR(rig.ctrl);
  auto sent = rig.pass();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(hdr(sent[0])["w"], 128);
  EXPECT_EQ(hdr(sent[0])["sw"], 256);
  rig.screen.fill(64, 128, 128, 192, 200);
  sent = rig.pass();
  ASSERT_EQ(sent.size(), 1u);
  Json h = hdr(sent[0]);
  EXPECT_EQ(h["x"], 32);
  EXPECT_EQ(h["y"], 64);
  EXPECT_EQ(h["tw"], 32);
  EXPECT_EQ(h["th"], 32);
  EXPECT_EQ(h["cw"], 128);
  // A single changed pixel goes out as the even-edged 2 × 2 square around
  // it, one pixel on the half-size canvas.
  rig.screen.set(71, 11, 1, 2, 3);
  sent = rig.pass();
  ASSERT_EQ(sent.size(), 1u);
  h = hdr(sent[0]);
  EXPECT_EQ(h["x"], 35);
  EXPECT_EQ(h["y"], 5);
  EXPECT_EQ(h["tw"], 1);
  EXPECT_EQ(h["th"], 1);
}

TEST_P(StreamTest, ScaleChangeAndForceFullSendWholeFrames) {
  StreamRig rig(128, 128, GetParam());
  rig.pass();
  rig.flags.forceFull = true;
  auto sent = rig.pass();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, 1);
  EXPECT_FALSE(rig.flags.forceFull.load());
  rig.ctrl.scale = 50;
  sent = rig.pass();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(hdr(sent[0])["w"], 64);
}

TEST_P(StreamTest, SizeChangeAnnouncesAndSendsAWholeFrame) {
  StreamRig rig(100, 70, GetParam());
  rig.pass();
  rig.screen.resize(130, 90);
  rig.now += 1000;
  auto sent = rig.pass();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, 1);
  EXPECT_EQ(hdr(sent[0])["sw"], 130);
  ASSERT_EQ(rig.json.size(), 2u);
  EXPECT_EQ(rig.json[1], R"({"h":90,"t":"agent.screen","w":130})");
  EXPECT_EQ(rig.flags.scrH.load(), 90);
}

TEST_P(StreamTest, NoMediaWhileAProbeRuns) {
  StreamRig rig(100, 70, GetParam());
  rig.flags.bwBusy = true;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(rig.pass().empty());
  EXPECT_TRUE(rig.offered.empty());
  rig.flags.bwBusy = false;
  EXPECT_EQ(rig.pass().size(), 1u);
}

TEST_P(StreamTest, CongestionSkipsAtMostThreePasses) {
  StreamRig rig(100, 70, GetParam());
  rig.pass();
  rig.abr.noteSend(std::chrono::milliseconds(100));  // a slow write: congested
  rig.screen.set(1, 1, 1, 1, 1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rig.pass().empty()) << i;
  EXPECT_EQ(rig.flags.dropped.load(), 3);
  EXPECT_EQ(rig.pass().size(), 1u);  // sends anyway
  // A forced full frame is never skipped.
  rig.flags.forceFull = true;
  EXPECT_EQ(rig.pass().size(), 1u);
  // A viewer lag above 400 ms counts as congestion too.
  rig.now += 5000;
  rig.abr.noteLag(450);
  rig.screen.set(2, 2, 1, 1, 1);
  EXPECT_TRUE(rig.pass().empty());
}

// A slow write marks the path congested until five fast writes clear it, and
// a still screen writes nothing. The pass that answers a click is held back
// by that mark only while something still waits on the link; a late picture
// holds it back regardless.
TEST_P(StreamTest, AClickIsAnsweredDespiteAnOldSlowWriteOnceTheLinkIsEmpty) {
  struct Case {
    const char* name;
    std::uint64_t backlog;
    int lag;
    bool sent;
  } cases[] = {
      {"link empty", 0, 0, true},
      {"bytes still queued on the link", 4096, 0, false},
      {"the viewer sees late pictures", 0, 450, false},
  };
  for (const auto& c : cases) {
    StreamRig rig(100, 70, GetParam());
    rig.pass();
    bool click = false;
    rig.host.onSleepOrWake = [&](int ms) {
      if (std::exchange(click, false)) return Wake::woken;
      rig.now += ms;
      return Wake::timeout;
    };
    rig.abr.noteSend(std::chrono::milliseconds(100));
    if (c.lag) rig.abr.noteLag(c.lag);
    rig.backlog = c.backlog;
    click = true;
    // Three skips, then a pass whose wait the click ends.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(rig.pass().empty()) << c.name;
    EXPECT_EQ(rig.flags.dropped.load(), 3) << c.name;
    EXPECT_FALSE(click) << c.name;
    rig.screen.set(1, 1, 1, 1, 1);
    EXPECT_EQ(rig.pass().size(), c.sent ? 1u : 0u) << c.name;
  }
}

TEST_P(StreamTest, PngTilesForFlatRegionsWhenTheViewerAcceptsThem) {
  StreamRig rig(640, 64, GetParam());
  rig.flags.clientPNG = true;
  rig.pass();
  rig.screen.fill(0, 0, 64, 64, 100);  // flat
  for (int y = 0; y < 64; ++y)
    for (int x = 64; x < 128; ++x) rig.screen.set(x, y, std::uint8_t(x * 37 + y * 11), std::uint8_t(x * y), 7);
  auto sent = rig.pass();
  ASSERT_EQ(sent.size(), 1u);  // two adjacent dirty tiles: one rectangle
  // Half flat, half noise: flatness about 0.5, so PNG, and small enough.
  EXPECT_EQ(hdr(sent[0])["png"], 1);
  EXPECT_EQ(hdr(sent[0])["tw"], 128);
  EXPECT_EQ(sent[0].payload[1], 'P');
  rig.flags.clientPNG = false;
  rig.screen.fill(0, 0, 64, 64, 50);
  sent = rig.pass();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(hdr(sent[0])["png"], 0);
}

TEST_P(StreamTest, FailedGrabsBackOffAndReportTheDegradedDesktopOnce) {
  StreamRig rig(100, 70, GetParam());
  rig.pass();
  rig.host.onCaptureBlocked = [](int n) { return n >= 30; };
  rig.screen.failCopies = 1000;
  std::int64_t t = rig.now;
  rig.pass();
  EXPECT_EQ(rig.now - t, 60);
  EXPECT_EQ(rig.host.blockedCalls, std::vector<int>{1});
  EXPECT_TRUE(logContains("采集失败（第 1 次），稍后重试"));
  EXPECT_EQ(rig.flags.capFailAt.load(), t);
  for (int i = 0; i < 29; ++i) rig.pass();
  EXPECT_TRUE(logContains("采集失败（第 31 次），稍后重试") == false);
  t = rig.now;
  rig.pass();  // n = 31, blocked
  EXPECT_EQ(rig.now - t, 500);
  EXPECT_TRUE(logContains("采集失败（第 31 次），稍后重试"));

  rig.flags.degraded = true;
  t = rig.now;
  rig.pass();
  rig.pass();
  EXPECT_EQ(rig.now - t, 4000);
  ASSERT_EQ(rig.json.size(), 2u);
  EXPECT_EQ(rig.json[1],
            R"({"degraded":true,"msg":"该桌面已断开，且系统不再提供画面（没有客户端时系统不保留显示表面）。重连这个桌面即可恢复；长期需要「断开也能看」请让保活客户端一直连着","noframe":true,"t":"session.paused"})");
  EXPECT_TRUE(logContains("降级抓屏失败：断开态没有可采集的显示表面（FakeCopy 连续失败 32 次），等待会话恢复"));
  EXPECT_TRUE(rig.flags.degradedNoFrame.load());

  rig.screen.failCopies = 0;
  rig.screen.set(5, 5, 1, 1, 1);
  EXPECT_EQ(rig.pass().size(), 1u);
  EXPECT_FALSE(rig.flags.degradedNoFrame.load());
}

TEST_P(StreamTest, TurboSendsWholeFramesOnChangeOrCursorMove) {
  StreamRig rig(128, 128, GetParam());
  rig.ctrl.pref = "turbo";
  rig.ctrl.fps = 30;
  auto sent = rig.pass();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(hdr(sent[0])["q"], 70);  // min(quality, 72)
  EXPECT_TRUE(rig.pass().empty());
  rig.screen.set(1, 1, 9, 9, 9);
  sent = rig.pass();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, 1);
  rig.screen.cursor = Point{5, 6};
  sent = rig.pass();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(hdr(sent[0])["cx"], 5);
  EXPECT_TRUE(rig.pass().empty());
  // A refused frame keeps the old cursor, so the next pass sends again.
  rig.screen.cursor = Point{7, 6};
  rig.accept = [](const SentMsg&) { return false; };
  rig.pass();
  rig.accept = [](const SentMsg&) { return true; };
  EXPECT_EQ(rig.pass().size(), 1u);
  // Backlog lowers the quality.
  rig.backlog = 700000;
  rig.screen.set(2, 2, 9, 9, 9);
  sent = rig.pass();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(hdr(sent[0])["q"], 38);
  for (int i = 0; i < 100; ++i) rig.pass();
  EXPECT_TRUE(logContains("[激进] 出帧 "));
}

TEST_P(StreamTest, AbsurdControlsStillStream) {
  for (auto c : std::vector<StreamControls>{{0, 0, -5, "smooth"}, {1000, 1000, 1000, "nonsense"}, {-3, -3, 0, ""}}) {
    StreamRig rig(100, 70, GetParam());
    rig.ctrl = c;
    rig.abr.resetABR(c);
    auto sent = rig.pass();
    ASSERT_EQ(sent.size(), 1u);
    Json h = hdr(sent[0]);
    EXPECT_EQ(h["w"], 100);
    EXPECT_GE(h["q"].get<int>(), 1);
    EXPECT_LE(h["q"].get<int>(), 100);
    rig.screen.set(99, 69, 1, 1, 1);
    sent = rig.pass();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hdr(sent[0])["x"], 99);
  }
}

TEST_P(StreamTest, SizeChangingEveryPassNeverCrashes) {
  StreamRig rig(100, 70, GetParam());
  for (int i = 0; i < 40; ++i) {
    rig.screen.resize(60 + (i * 37) % 200, 40 + (i * 53) % 150);
    rig.now += 600;
    rig.pass();
  }
  EXPECT_GE(rig.json.size(), 30u);
}

// An H.264 loop that only counts its runs.
struct FakeH264 final : H264Loop {
  bool fallBack = false;
  int runs = 0;
  bool ready() override { return true; }
  bool run(StreamHost&) override {
    ++runs;
    return fallBack;
  }
};

TEST_P(StreamTest, LoopEndsOnStopAndHandsOverToH264) {
  StreamRig rig(100, 70, GetParam());
  int passes = 0;
  rig.host.onRunning = [&] { return passes++ < 5; };
  rig.host.mode = "h264";
  FakeH264 h264;
  JpegParts parts = rig.parts();
  parts.h264 = &h264;
  streamLoop(rig.host, parts);
  EXPECT_EQ(h264.runs, 1);
  EXPECT_EQ(rig.offered.size(), 0u);
  h264.fallBack = true;
  streamLoop(rig.host, parts);
  EXPECT_EQ(h264.runs, 2);
  EXPECT_EQ(passes, 6);  // five passes then the sixth check stops
  // Without an H.264 loop, "h264" mode streams JPEG.
  passes = 0;
  rig.json.clear();
  streamLoop(rig.host, rig.parts());
  EXPECT_EQ(rig.json.size(), 1u);  // the new run announces the size
  streamLoop(rig.host, JpegParts{});  // no capturer: returns at once
}

// With damage tracking: a still screen is neither copied nor compared.
TEST_F(StreamDamageTest, StillScreenCostsNoCopyYetChangesAndForcedFramesGoOut) {
  StreamRig rig(100, 70, true);
  ASSERT_EQ(rig.pass().size(), 1u);
  EXPECT_EQ(rig.screen.copies, 1);
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(rig.pass().empty()) << i;  // 30 s, past the resend guard
  EXPECT_EQ(rig.screen.copies, 1);

  rig.screen.set(70, 10, 1, 2, 3);
  auto sent = rig.pass();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, 3);
  EXPECT_EQ(hdr(sent[0])["x"], 70);
  EXPECT_EQ(rig.screen.copies, 2);
  EXPECT_TRUE(rig.pass().empty());

  rig.flags.forceFull = true;
  sent = rig.pass();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, 1);
  EXPECT_TRUE(rig.pass().empty());
  rig.ctrl.scale = 50;
  sent = rig.pass();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(hdr(sent[0])["w"], 50);
  EXPECT_EQ(rig.screen.copies, 2);
}

TEST_F(StreamDamageTest, RefusedWholeFrameIsOfferedAgainOnAStillScreen) {
  for (std::string pref : {"smooth", "turbo"}) {
    SCOPED_TRACE(pref);
    StreamRig rig(100, 70, true);
    rig.screen.fill(0, 0, 100, 70, 40);
    rig.ctrl.pref = pref;
    rig.accept = [](const SentMsg&) { return false; };
    rig.pass();
    ASSERT_EQ(rig.offered.size(), 1u);
    rig.accept = [](const SentMsg&) { return true; };
    auto sent = rig.pass();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, 1);
    EXPECT_TRUE(rig.pass().empty());
    EXPECT_EQ(rig.screen.copies, 1);
  }
}

// Two stream runs share the capturer while generations overlap: a frame that
// is unchanged since the other run's grab is still news to this one.
TEST_F(StreamDamageTest, UnchangedSinceAnotherRunsGrabIsStillSent) {
  StreamRig rig(200, 70, true);
  JpegStreamer other(rig.host, rig.parts());
  ASSERT_EQ(rig.pass().size(), 1u);
  other.pass();
  rig.screen.set(150, 5, 9, 9, 9);
  rig.sent.clear();
  other.pass();  // copies and sends the change
  ASSERT_EQ(rig.sent.size(), 1u);
  auto sent = rig.pass();  // nothing new on screen, but this run has not sent it
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, 3);
  EXPECT_EQ(hdr(sent[0])["x"], 150);
  EXPECT_EQ(rig.screen.copies, 2);
  EXPECT_TRUE(rig.pass().empty());
}

}  // namespace
}  // namespace omb::video

#include <gtest/gtest.h>

#include "common/log.h"
#include "host/video/abr.h"
#include "tests/host_video/fake_stream_host.h"
#include "tests/support/fake_clock.h"

namespace omb::video {
namespace {

using std::chrono::milliseconds;

struct AbrRig final : AbrLink {
  omb::test::FakeClock clock{1'700'000'000'000};
  std::atomic<std::int64_t>& now = clock.now;
  PeerLinkState link;
  bool degraded = false;
  std::string mode = "jpeg";
  std::uint64_t backlog = 0;
  Abr abr{clock, this};
  StreamControls ctrl{30, 100, 80, "smooth"};

  PeerLinkState linkState() override { return link; }
  AbrStream stream() const { return AbrStream{degraded, mode == "h264"}; }
  int encFPS(const StreamControls& c) { return abr.encFPS(c, degraded); }
  int turboQuality(int q) { return abr.turboQuality(q, backlog); }

  AbrRig() {
    logInit({.prefix = "host", .toStderr = false});
    logClearRecent();
    abr.resetABR(ctrl);
  }
  // One second of the bitrate loop with `a` bytes sent.
  void second(std::int64_t a = 0) {
    now += 1000;
    abr.abrSecond(a, ctrl, stream());
  }
  std::array<int, 3> qsf() {
    std::lock_guard lk(abr.abrMu);
    return {abr.abrQ, abr.abrS, abr.abrFPS};
  }
  std::int64_t target() {
    std::lock_guard lk(abr.abrMu);
    return abr.abrTarget;
  }
};

TEST(Abr, FastWritesRaiseTheTargetSlowWritesCutItWithinBounds) {
  AbrRig r;
  for (int i = 0; i < 29; ++i) r.abr.noteSend(milliseconds(5));
  EXPECT_EQ(r.target(), 3'000'000);
  r.abr.noteSend(milliseconds(5));
  EXPECT_EQ(r.target(), 3'360'000);
  for (int i = 0; i < 30 * 40; ++i) r.abr.noteSend(milliseconds(5));
  EXPECT_EQ(r.target(), 8'000'000);

  r.abr.noteSend(milliseconds(130));
  EXPECT_EQ(r.target(), 8'000'000);
  r.abr.noteSend(milliseconds(130));
  EXPECT_EQ(r.target(), 6'000'000);
  for (int i = 0; i < 40; ++i) r.abr.noteSend(milliseconds(200));
  EXPECT_EQ(r.target(), 700'000);

  // A recent high lag stops fast writes from counting.
  AbrRig l;
  l.abr.noteLag(200);
  for (int i = 0; i < 60; ++i) l.abr.noteSend(milliseconds(5));
  EXPECT_EQ(l.target(), 3'000'000);
  l.now += 3000;  // the lag is stale now
  for (int i = 0; i < 30; ++i) l.abr.noteSend(milliseconds(5));
  EXPECT_EQ(l.target(), 3'360'000);
}

TEST(Abr, WebSocketCongestionFlag) {
  AbrRig r;
  EXPECT_FALSE(r.abr.isCongested());
  r.abr.noteSend(milliseconds(61));
  EXPECT_TRUE(r.abr.isCongested());
  EXPECT_EQ(r.abr.congSince.load(), r.now);
  r.now += 3000;
  EXPECT_TRUE(r.abr.isCongested());
  r.now += 1;
  EXPECT_FALSE(r.abr.isCongested());
  EXPECT_EQ(r.abr.congSince.load(), 0);

  r.abr.noteSend(milliseconds(100));
  for (int i = 0; i < 4; ++i) r.abr.noteSend(milliseconds(1));
  EXPECT_TRUE(r.abr.isCongested());
  r.abr.noteSend(milliseconds(25));  // medium write resets the run
  for (int i = 0; i < 4; ++i) r.abr.noteSend(milliseconds(1));
  EXPECT_TRUE(r.abr.isCongested());
  r.abr.noteSend(milliseconds(1));  // fifth fast write in a row
  EXPECT_FALSE(r.abr.isCongested());

  // With a ready link only the link's flag counts.
  r.link = {true, true, true, 0};
  EXPECT_TRUE(r.abr.isCongested());
  r.link.ready = false;
  EXPECT_FALSE(r.abr.isCongested());
}

TEST(Abr, LagReports) {
  AbrRig r;
  r.abr.noteLag(-5);
  EXPECT_EQ(r.abr.recentLag(), 0);
  r.abr.noteLag(1000);
  EXPECT_EQ(r.qsf(), (std::array<int, 3>{45, 80, 8}));
  EXPECT_EQ(r.target(), 2'250'000);
  EXPECT_EQ(r.abr.recentLag(), 1000);
  {
    std::lock_guard lk(r.abr.abrMu);
    r.abr.abrQ = 70;
    EXPECT_EQ(r.abr.abrSlow, 1);
  }
  r.now += 1999;
  r.abr.noteLag(1000);  // within 2 s: only a slow event
  EXPECT_EQ(r.target(), 2'250'000);
  EXPECT_EQ(r.qsf()[0], 70);
  {
    std::lock_guard lk(r.abr.abrMu);
    EXPECT_EQ(r.abr.abrSlow, 2);
  }
  r.now += 2501;
  EXPECT_EQ(r.abr.recentLag(), 0);
  // Scale never below 50.
  AbrRig s;
  s.ctrl.scale = 60;
  s.abr.resetABR(s.ctrl);
  s.abr.noteLag(950);
  EXPECT_EQ(s.qsf()[1], 50);
  // Target never below the floor.
  for (int i = 0; i < 20; ++i) {
    s.now += 2500;
    s.abr.noteLag(300);
  }
  EXPECT_EQ(s.target(), 700'000);
}

TEST(Abr, PeerLinkBufferDecides) {
  for (const char* pref : {"smooth", "balanced", "fixfps", "fixres", "fixed", "turbo"}) {
    AbrRig r;
    r.ctrl.pref = pref;
    r.link = {true, true, false, 300 * 1024};
    r.second(0);
    auto v = r.qsf();
    EXPECT_NE(v, (std::array<int, 3>{80, 100, 0})) << pref;
    EXPECT_TRUE(logContains("ABR: 降档(pref=" + std::string(pref) + ") cong=false buf=300KB[静48 热256]"))
        << pref;
  }
  // 40 KiB for five seconds, no congestion: up.
  AbrRig r;
  {
    std::lock_guard lk(r.abr.abrMu);
    r.abr.abrQ = 60;
  }
  r.link = {true, true, false, 40 * 1024};
  for (int i = 0; i < 4; ++i) r.second(1000);
  EXPECT_EQ(r.qsf()[0], 60);
  r.second(1000);
  EXPECT_EQ(r.qsf()[0], 64);
  EXPECT_TRUE(logContains("ABR: 升档(pref=smooth) cong=false buf=40KB[静48 热256] rtt=0ms/基线0ms lag=0ms 过载=0s 焦点=false 让步=false | q=60 s=100 fps=0"));
  // A link that is not ready yet takes no step, even when everything looks bad.
  AbrRig n;
  n.link = {true, false, false, 0};
  n.abr.noteLag(300);
  for (int i = 0; i < 5; ++i) n.second(10'000'000);
  EXPECT_EQ(n.qsf(), (std::array<int, 3>{80, 100, 0}));
}

TEST(Abr, StepsAreThreeSecondsApartAndIdleUpStepsDoNotCount) {
  AbrRig r;
  r.second(10'000'000);  // far above the target: over
  EXPECT_EQ(r.qsf()[0], 72);
  EXPECT_TRUE(logContains("ABR: 降档(pref=smooth) cong=false bytes=10000000/375000 lag=0ms rtt=0ms/基线0ms 过载=1s 焦点=false 让步=false | q=80 s=100 fps=0"));
  r.second(10'000'000);
  r.second(10'000'000);
  EXPECT_EQ(r.qsf()[0], 72);
  r.second(10'000'000);
  EXPECT_EQ(r.qsf()[0], 64);

  AbrRig u;  // everything at the ceilings
  u.second(0);
  logClearRecent();
  u.second(0);
  EXPECT_FALSE(logContains("ABR:"));
  std::int64_t stepAt;
  {
    std::lock_guard lk(u.abr.abrMu);
    stepAt = u.abr.abrStepAt;
  }
  EXPECT_EQ(stepAt, 0);
  u.second(10'000'000);  // an over step right away: no gap was started
  EXPECT_EQ(u.qsf()[0], 72);
}

TEST(Abr, JpegStepDownOrderAndStepUp) {
  AbrRig r;
  // Quality falls to 45 first, then the scale by 10 to 50, then the frame rate.
  std::vector<std::array<int, 3>> seen;
  for (int i = 0; i < 14; ++i) {
    r.now += 3000;
    r.abr.abrSecond(10'000'000, r.ctrl, r.stream());
    seen.push_back(r.qsf());
  }
  EXPECT_EQ(seen[0], (std::array<int, 3>{72, 100, 0}));
  EXPECT_EQ(seen[3], (std::array<int, 3>{48, 100, 0}));
  EXPECT_EQ(seen[4], (std::array<int, 3>{45, 100, 0}));
  EXPECT_EQ(seen[5], (std::array<int, 3>{45, 90, 0}));
  EXPECT_EQ(seen[9], (std::array<int, 3>{45, 50, 0}));
  EXPECT_EQ(seen[10], (std::array<int, 3>{45, 50, 26}));
  EXPECT_EQ(seen[13], (std::array<int, 3>{45, 50, 14}));
  // Calm: frame rate climbs back by 2 and the ceiling goes at the control's rate.
  for (int i = 0; i < 8; ++i) {
    r.now += 3000;
    r.abr.abrSecond(0, r.ctrl, r.stream());
  }
  EXPECT_EQ(r.qsf(), (std::array<int, 3>{45, 50, 0}));
  r.now += 3000;
  r.abr.abrSecond(0, r.ctrl, r.stream());
  EXPECT_EQ(r.qsf(), (std::array<int, 3>{49, 50, 0}));

  // Congested: quality and frame rate together; H.264 mode steps frame rate, then scale.
  AbrRig c;
  c.abr.noteSend(milliseconds(100));
  c.second(0);
  EXPECT_EQ(c.qsf(), (std::array<int, 3>{72, 100, 26}));
  AbrRig h;
  h.mode = "h264";
  for (int i = 0; i < 5; ++i) {
    h.now += 3000;
    h.abr.abrSecond(10'000'000, h.ctrl, h.stream());
  }
  EXPECT_EQ(h.qsf(), (std::array<int, 3>{80, 100, 10}));
  h.now += 3000;
  h.abr.abrSecond(10'000'000, h.ctrl, h.stream());
  EXPECT_EQ(h.qsf(), (std::array<int, 3>{80, 85, 10}));
}

TEST(Abr, PreferenceTables) {
  // fixfps: scale first (15 at a time), then quality; up: scale first.
  AbrRig f;
  f.ctrl.pref = "fixfps";
  for (int i = 0; i < 5; ++i) {
    f.now += 3000;
    f.abr.abrSecond(10'000'000, f.ctrl, f.stream());
  }
  EXPECT_EQ(f.qsf(), (std::array<int, 3>{72, 50, 0}));
  f.now += 3000;
  f.abr.abrSecond(0, f.ctrl, f.stream());
  EXPECT_EQ(f.qsf(), (std::array<int, 3>{72, 55, 0}));

  // fixres: frame rate first until it is 12 or less, then quality.
  AbrRig x;
  x.ctrl.pref = "fixres";
  for (int i = 0; i < 5; ++i) {
    x.now += 3000;
    x.abr.abrSecond(10'000'000, x.ctrl, x.stream());
  }
  EXPECT_EQ(x.qsf(), (std::array<int, 3>{80, 100, 10}));
  x.now += 3000;
  x.abr.abrSecond(10'000'000, x.ctrl, x.stream());
  x.now += 3000;
  x.abr.abrSecond(10'000'000, x.ctrl, x.stream());
  EXPECT_EQ(x.qsf(), (std::array<int, 3>{64, 100, 10}));

  // balanced tolerates 30 % over the target, smooth only 15 %.
  AbrRig b;
  b.ctrl.pref = "balanced";
  b.second(375'000 * 125 / 100);
  EXPECT_EQ(b.qsf()[0], 80);
  AbrRig s;
  s.second(375'000 * 125 / 100);
  EXPECT_EQ(s.qsf()[0], 72);

  // fixed: only severe trouble (rtt above 600) steps down, at most every 3 s.
  AbrRig d;
  d.ctrl.pref = "fixed";
  d.second(10'000'000);
  EXPECT_EQ(d.qsf()[0], 80);
  d.abr.noteRTT(650);
  d.second(0);
  EXPECT_EQ(d.qsf()[0], 72);
  {
    std::lock_guard lk(d.abr.abrMu);
    EXPECT_EQ(d.abr.fixedDrops, 1);
  }
  EXPECT_EQ(d.abr.lastFixedDrop.load(), d.now);
}

TEST(Abr, RoundTripBaselineRisesSlowly) {
  AbrRig r;
  r.abr.noteRTT(40);
  r.second(0);
  EXPECT_EQ(r.abr.rttBase.load(), 40);
  for (int i = 0; i < 5; ++i) {
    r.abr.noteRTT(300);
    r.second(0);
  }
  EXPECT_EQ(r.abr.rttBase.load(), 50);
  // 300 - 48 > 150: rttHigh, so the steps were down.
  EXPECT_LT(r.qsf()[0], 80);
  r.abr.noteRTT(20);
  r.second(0);
  EXPECT_EQ(r.abr.rttBase.load(), 20);
}

TEST(Abr, FocusedStepsAreGentleUntilYield) {
  AbrRig r;
  r.abr.focused = true;
  std::vector<int> fps;
  for (int i = 0; i < 8; ++i) {
    r.now += 3000;
    r.abr.abrSecond(10'000'000, r.ctrl, r.stream());
    fps.push_back(r.qsf()[2]);
    EXPECT_EQ(r.qsf()[0], 80);  // quality untouched
  }
  EXPECT_EQ(fps, (std::vector<int>{26, 22, 18, 14, 10, 8, 8, 8}));
  // More than 8 overloaded seconds in a row (these were 3 s apart, so 9
  // one-second evaluations): yield, the full smooth step lowers quality.
  AbrRig y;
  y.abr.focused = true;
  for (int i = 0; i < 9; ++i) y.second(10'000'000);
  EXPECT_EQ(y.qsf()[0], 80);
  y.second(10'000'000);  // overSec 10 > 8, step gap passed
  EXPECT_EQ(y.qsf()[0], 72);
  EXPECT_TRUE(logContains("焦点=true 让步=true"));

  // Focus restored: floors and no frame-rate ceiling.
  r.abr.restoreForFocus(r.ctrl);
  EXPECT_EQ(r.qsf(), (std::array<int, 3>{80, 100, 0}));
  {
    std::lock_guard lk(r.abr.abrMu);
    r.abr.abrQ = 50;
    r.abr.abrS = 60;
  }
  r.abr.restoreForFocus(r.ctrl);
  EXPECT_EQ(r.qsf(), (std::array<int, 3>{70, 85, 0}));  // floors of 80 and 100
  EXPECT_EQ(qualityFloor(0), 61);
  EXPECT_EQ(scaleFloor(0), 85);
  EXPECT_EQ(qualityFloor(40), 45);

  // fixfps focused: quality then scale down to their floors.
  AbrRig f;
  f.ctrl.pref = "fixfps";
  f.abr.focused = true;
  for (int i = 0; i < 6; ++i) {
    f.now += 3000;
    f.abr.abrSecond(10'000'000, f.ctrl, f.stream());
  }
  EXPECT_EQ(f.qsf(), (std::array<int, 3>{70, 85, 0}));
}

TEST(Abr, DegradedTakesNoStep) {
  AbrRig r;
  r.degraded = true;
  for (int i = 0; i < 20; ++i) r.second(10'000'000);
  EXPECT_EQ(r.qsf(), (std::array<int, 3>{80, 100, 0}));
  EXPECT_EQ(r.encFPS({30, 100, 80, "smooth"}), 10);
  EXPECT_EQ(r.encFPS({5, 100, 80, "smooth"}), 5);
  EXPECT_EQ(r.encFPS({0, 100, 80, "smooth"}), 10);
}

TEST(Abr, ReadersForTheStreamLoops) {
  AbrRig r;
  EXPECT_EQ(r.abr.encParams({30, 50, 60, "smooth"}), (std::pair<int, int>{60, 50}));
  EXPECT_EQ(r.abr.encParams({30, 100, 80, "smooth"}), (std::pair<int, int>{60, 50}));  // only lowered
  EXPECT_EQ(r.encFPS({0, 100, 80, "smooth"}), 20);
  r.abr.noteLag(1000);
  EXPECT_EQ(r.encFPS({30, 100, 80, "smooth"}), 8);
  EXPECT_EQ(r.encFPS({30, 100, 80, "turbo"}), 30);
  EXPECT_EQ(r.encFPS({6, 100, 80, "smooth"}), 6);

  struct Case {
    std::uint64_t backlog;
    bool focused;
    int quality, want;
  };
  for (auto c : std::vector<Case>{{0, false, 90, 72},
                                  {0, false, 0, 70},
                                  {200'000, false, 80, 62},
                                  {400'000, false, 80, 54},
                                  {400'000, true, 80, 70},
                                  {700'000, false, 80, 38},
                                  {700'000, true, 80, 38},
                                  {1'000'000, false, 80, 32},
                                  {0, false, 10, 32}}) {
    r.backlog = c.backlog;
    r.abr.focused = c.focused;
    EXPECT_EQ(r.turboQuality(c.quality), c.want) << c.backlog << " " << c.focused << " " << c.quality;
  }
}

TEST(Abr, LoopComputesTheRateFromTheByteCounter) {
  AbrRig r;
  test::FakeStreamHost host;
  host.ctrl = r.ctrl;
  int ticks = 0;
  host.onSleep = [&](int ms) {
    r.now += ms;
    host.sent += 1'000'000;  // 8 Mbit/s, far over the 3 Mbit/s target
    return ++ticks <= 3;
  };
  r.abr.abrLoop(host);
  EXPECT_EQ(ticks, 4);
  EXPECT_EQ(r.qsf()[0], 72);
  EXPECT_TRUE(logContains("bytes=1000000/375000"));
  // The host's mode and desktop steer it: H.264 steps the frame rate, a
  // degraded desktop takes no step.
  AbrRig h;
  test::FakeStreamHost hh;
  hh.ctrl = h.ctrl;
  hh.mode = "h264";
  ticks = 0;
  hh.onSleep = [&](int ms) {
    h.now += ms + 3000;  // every tick may step
    hh.sent += 4'000'000;  // 8 Mbit/s
    return ++ticks <= 3;
  };
  h.abr.abrLoop(hh);
  EXPECT_EQ(h.qsf(), (std::array<int, 3>{80, 100, 22}));
  AbrRig d;
  test::FakeStreamHost dh;
  dh.ctrl = d.ctrl;
  dh.vflags.degraded = true;
  ticks = 0;
  dh.onSleep = [&](int ms) {
    d.now += ms + 3000;
    dh.sent += 4'000'000;
    return ++ticks <= 3;
  };
  d.abr.abrLoop(dh);
  EXPECT_EQ(d.qsf(), (std::array<int, 3>{80, 100, 0}));
  // A counter that went backwards or a tick too soon is skipped.
  AbrRig s;
  s.abr.abrTick(5000, s.now, s.ctrl);
  s.abr.abrTick(0, s.now + 1000, s.ctrl);
  s.abr.abrTick(10'000'000, s.now + 1100, s.ctrl);
  EXPECT_EQ(s.qsf()[0], 80);
}

}  // namespace
}  // namespace omb::video

/*
 * Runs the bandwidth probe and the stat ticker against fake hosts whose clocks move only when a
 * sleep or a test advances them, so minutes of behaviour are checked without waiting. The probe
 * fills a simulated send queue that drains as fake time passes, and its verdict is read from the
 * JSON and flags it leaves. The ticker works from differences between two ticks, so its tests move
 * the clock and counters first and tick afterwards. VideoFlags links the two: the probe stores its
 * result in bwMbps, which the ticker reports.
 */
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/message.h"
#include "host/video/bw_probe.h"
#include "host/video/stat_loop.h"
#include "tests/host_video/fake_capture.h"

namespace omb::video {
namespace {

// A peer link that drains `drainBps` bits per second of fake time; media
// queued before the probe (`backlog`) leaves after `drainAfterPolls` looks.
struct FakeLink final : ProbeHost {
  std::int64_t now = 1'700'000'000'000;
  // The default drains 2.5 GB in a 20 ms sleep, so the queue is empty again at each look unless a
  // test lowers it.
  double drainBps = 1e12;
  double filler = 0;  // probe bytes still queued
  bool ready = true;
  int refuseAfter = -1;  // refuse every send after this many
  std::vector<Bytes> sent;
  std::vector<std::string> json;
  std::uint64_t backlog = 0;
  int drainAfterPolls = -1;  // < 0: never
  int backlogPolls = 0;      // looks at the queue before "bw.start"
  std::function<void()> onStart;  // when "bw.start" goes out
  VideoFlags flags;

  FakeLink() {
    // Starting with an empty recent log keeps logContains from matching lines left by an earlier
    // probe.
    logInit({.prefix = "host", .toStderr = false});
    logClearRecent();
  }
  std::int64_t nowMs() override { return now; }
  bool linkReady() override { return ready; }
  std::uint64_t buffered() override {
    // Looks count only until the first JSON message; later ones measure the probe's own filler and
    // must not trigger the backlog drain.
    if (json.empty()) {
      ++backlogPolls;
      if (drainAfterPolls >= 0 && backlogPolls > drainAfterPolls) backlog = 0;
    }
    return backlog + std::uint64_t(filler);
  }
  bool sendProbe(ByteView m) override {
    EXPECT_TRUE(flags.bwBusy.load());
    // A refused message is neither recorded nor queued, so it cannot count as buffer growth.
    if (refuseAfter >= 0 && int(sent.size()) >= refuseAfter) return false;
    if (sent.size() < 3) sent.emplace_back(m.begin(), m.end());
    else sent.emplace_back(m.begin(), m.begin() + 9);  // header only, saves memory
    // Uses the full message size, not the stored copy, which may be cut to its header.
    filler += double(m.size());
    return true;
  }
  void sendJSON(const std::string& t) override {
    // Must run before the push: an empty list is what marks this message as the first.
    if (json.empty() && onStart) onStart();
    json.push_back(t);
  }
  void sleep(int ms) override {
    now += ms;
    // Bits per second become bytes for this sleep: 3e6 / 8 * 20 / 1000 = 7500 bytes in 20 ms. The
    // floor at 0 stops idle time from earning credit for later sends.
    filler = std::max(0.0, filler - drainBps / 8 * ms / 1000);
  }
  void run() { runBwProbe(*this, flags); }
  // Needs at least one message, since back() on an empty vector is undefined. Text that does not
  // parse gives an empty object, so the expectations fail instead of the parse.
  Json end() { return parseObject(json.back()).value_or(Json::object()); }
};

TEST(BwProbe, WithoutALinkAnswersNoP2P) {
  FakeLink l;
  l.ready = false;
  l.run();
  ASSERT_EQ(l.json.size(), 1u);
  EXPECT_EQ(l.json[0], R"({"bytes":0,"error":"no_p2p","t":"bw.end"})");
  EXPECT_TRUE(l.sent.empty());
}

TEST(BwProbe, LinkThatAbsorbsEverythingReportsEight) {
  FakeLink l;
  l.run();
  ASSERT_EQ(l.json.size(), 2u);
  EXPECT_EQ(l.json[0], R"({"bytes":0,"mode":"ramp","t":"bw.start"})");
  Json e = l.end();
  EXPECT_EQ(e["t"], "bw.end");
  EXPECT_EQ(e["mbps"], 8);
  EXPECT_EQ(e["mode"], "ramp");
  // Five steps of 2500 ms; 125 sends in each means one every 20 ms.
  EXPECT_EQ(e["ms"], 12500);
  // The flag holds hundredths of a Mbps, so 8 is stored as 800.
  EXPECT_EQ(l.flags.bwMbps.load(), 800);
  EXPECT_FALSE(l.flags.bwBusy.load());
  // 125 sends per step: 2500, 5000, 10000, 15000, 20000 bytes each.
  EXPECT_EQ(e["bytes"], 125 * (2500 + 5000 + 10000 + 15000 + 20000));
  ASSERT_GE(l.sent.size(), 2u);
  const Bytes& m = l.sent[0];
  ASSERT_EQ(m.size(), 9u + 2500);
  EXPECT_EQ(m[0], 9);
  // The first header number is the count of filler bytes sent earlier, without headers: 0, then
  // 2500. The second is the step's rate in hundredths of a Mbps, so message 125, the first of step
  // two, carries 200.
  EXPECT_EQ(getU32(&m[1]), 0u);
  EXPECT_EQ(getU32(&m[5]), 100u);
  for (std::size_t i = 0; i < 2500; ++i) ASSERT_EQ(m[9 + i], std::uint8_t(i * 31 % 256));
  EXPECT_EQ(getU32(&l.sent[1][1]), 2500u);
  EXPECT_EQ(getU32(&l.sent[125][5]), 200u);
  EXPECT_TRUE(logContains("阶梯测速开始：1/2/4/6/8 Mbps 各 2.5 秒"));
  EXPECT_TRUE(logContains("测速档 8 Mbps：起始积压 0 KB → 结束 0 KB（涨 0 KB）"));
  EXPECT_TRUE(logContains("阶梯测速结束：可承载 8 Mbps"));
}

TEST(BwProbe, BufferGrowthAtFourMbpsStopsAtTwo) {
  FakeLink l;
  // 3 Mbps drains 7500 bytes per 20 ms. The 2 Mbps step adds about 5000 and leaves nothing; the 4
  // Mbps step adds about 10000, so some 2500 stay behind each time, over 300 KB in a full step.
  l.drainBps = 3e6;
  l.run();
  Json e = l.end();
  EXPECT_EQ(e["mbps"], 2);
  EXPECT_EQ(l.flags.bwMbps.load(), 200);
  EXPECT_GE(e["peak_kb"].get<int>(), 256);
  EXPECT_EQ(l.flags.bwPeakKB.load(), e["peak_kb"].get<int>());
  EXPECT_FALSE(l.flags.bwBusy.load());
  EXPECT_TRUE(logContains("测速档 4 Mbps：起始积压 0 KB"));
  EXPECT_FALSE(logContains("测速档 6 Mbps"));
}

TEST(BwProbe, WaitsForQueuedMediaAtMostSixSeconds) {
  FakeLink l;
  l.backlog = 1;
  // The eleventh look finds the queue empty, after ten sleeps of 20 ms, hence the 200 ms below.
  l.drainAfterPolls = 10;
  std::int64_t t0 = l.now;
  l.onStart = [&] { EXPECT_EQ(l.now - t0, 200); };  // bw.start after the queue drained
  l.run();
  ASSERT_FALSE(l.json.empty());

  FakeLink s;
  // This backlog never drains, so the probe gives up waiting after 300 looks of 20 ms and starts
  // anyway.
  s.backlog = 1 << 20;
  t0 = s.now;
  s.onStart = [&] { EXPECT_EQ(s.now - t0, 6000); };
  s.run();
  EXPECT_EQ(s.backlogPolls, 300);
}

TEST(BwProbe, RefusedFillerEndsTheStepEarly) {
  FakeLink l;
  l.refuseAfter = 0;
  std::int64_t t0 = l.now;
  l.run();
  Json e = l.end();
  EXPECT_EQ(e["bytes"], 0);
  EXPECT_EQ(e["mbps"], 8);  // judged by buffer growth, which stayed 0
  // Each step stops at its first refusal, before any sleep, so no fake time passes.
  EXPECT_EQ(l.now, t0);
}

struct StatRig {
  // Must stay the first member: the references below bind into it, and members are initialised in
  // declaration order.
  test::StreamRig s{100, 70};
  test::FakeStreamHost& host = s.host;
  std::atomic<std::int64_t>& bytes = host.sent;
  std::atomic<std::int64_t>& vid = host.offered;
  std::unique_ptr<StatTicker> t;

  StatRig() {
    t = std::make_unique<StatTicker>(host, StatParts{.abr = &s.abr, .cap = s.cap.get()});
    s.cap->Grab();
  }
  Json tick(bool* cont = nullptr) {
    // Cleared so that back() can only be a message of this tick; a tick that sends nothing returns
    // a null Json.
    s.json.clear();
    bool c = t->tick();
    if (cont) *cont = c;
    return s.json.empty() ? Json() : parseObject(s.json.back()).value_or(Json());
  }
};

TEST(Stat, FirstTickHasZeroRatesAndEveryKey) {
  StatRig r;
  r.s.flags.framesSent = 7;
  r.bytes = 1000;
  r.s.screen.cursor = Point{4, 5};
  Json m = r.tick();
  std::vector<std::string> keys;
  for (auto& [k, v] : m.items()) keys.push_back(k);
  // The keys iterate in alphabetical order, so a new one belongs at its sorted place in this list.
  EXPECT_EQ(keys, (std::vector<std::string>{"avg_kb", "buf", "bw_mbps", "bw_peak_kb", "codec", "cx", "cy",
                                            "degraded", "dropped", "enc", "enc_kbps", "fps", "h", "kbps", "keep_discon",
                                            "lag", "paused", "pref", "quality", "scale", "sh", "sw",
                                            "t", "target_kbps", "user_quality", "user_scale", "w"}));
  EXPECT_EQ(m["t"], "stat");
  EXPECT_EQ(m["fps"], 0);
  EXPECT_EQ(m["kbps"], 0);
  EXPECT_EQ(m["enc_kbps"], 0);
  EXPECT_EQ(m["w"], 100);
  EXPECT_EQ(m["sh"], 70);
  EXPECT_EQ(m["cx"], 4);
  EXPECT_EQ(m["enc"], "x264");
  EXPECT_EQ(m["target_kbps"], 3000);
  EXPECT_EQ(m["codec"], "jpeg");
  EXPECT_EQ(m["paused"], false);

  // One second later: 27 - 7 frames give 20 fps, 125000 bytes * 8 / 1000 ms give 1000 kbps, and
  // 250000 offered bytes give 2000.
  r.s.now += 1000;
  r.s.flags.framesSent = 27;
  r.bytes += 125000;
  r.vid += 250000;
  r.s.flags.bwMbps = 250;
  m = r.tick();
  EXPECT_EQ(m["fps"], 20);
  EXPECT_EQ(m["kbps"], 1000);
  EXPECT_EQ(m["enc_kbps"], 2000);
  EXPECT_DOUBLE_EQ(m["bw_mbps"].get<double>(), 2.5);
  EXPECT_EQ(r.s.flags.rateKbps.load(), 1000);
}

TEST(Stat, RatePeakJumpsUpAndDecays) {
  StatRig r;
  r.tick();
  struct Step {
    std::int64_t kbps, peak;
  };
  // The peak is the larger of the new rate and 85% of the old peak, capped at 50000: after 1000, a
  // rate of 500 gives 850, while 900 beats 722.5 and is taken as it is.
  for (auto st : std::vector<Step>{{1000, 1000}, {500, 850}, {900, 900}, {0, 765}, {90000, 50000}, {0, 42500}}) {
    r.s.now += 1000;
    r.bytes += st.kbps * 1000 / 8;
    r.tick();
    EXPECT_EQ(r.s.flags.ratePeak.load(), st.peak) << st.kbps;
  }
  // 85% of 310 is 263.5, below the floor of 300.
  r.s.flags.ratePeak = 310;
  r.s.now += 1000;
  r.tick();
  EXPECT_EQ(r.s.flags.ratePeak.load(), 300);
  // A counter that went backwards gives no rate.
  r.bytes = 0;
  r.s.now += 1000;
  Json m = r.tick();
  EXPECT_EQ(m["kbps"], 0);
  EXPECT_EQ(r.s.flags.ratePeak.load(), 300);
}

// Ten seconds without a unit mean a broken encoder, unless the viewer hid the
// picture or no carrier could take a unit (the loop then encodes nothing).
TEST(Stat, H264WithoutFramesFallsBackUnlessPausedOrWithoutACarrier) {
  StatRig r;
  r.host.mode = "h264";
  // Both times start at the present, so the ten seconds are not already over at the first tick.
  r.s.flags.h264ModeAt = r.s.now.load();
  r.s.flags.lastAUAt = r.s.now.load();
  bool cont = true;
  // A minute of each: the flag and the value that holds the fallback back.
  for (auto [flag, holding] : {std::pair{&r.host.paused, true}, std::pair{&r.host.pathOpen, false}}) {
    *flag = holding;
    for (int i = 0; i < 60; ++i) {
      r.s.now += 1000;
      r.tick(&cont);
      ASSERT_TRUE(cont) << i;
    }
    *flag = !holding;
  }
  EXPECT_EQ(r.host.starts.load(), 0);
  // The held minutes do not count towards the limit: ten more ticks pass, and only the eleventh,
  // beyond ten seconds, falls back.
  for (int i = 0; i < 10; ++i) {
    r.s.now += 1000;
    r.tick(&cont);
    ASSERT_TRUE(cont) << i;
  }
  r.s.now += 1000;
  Json m = r.tick(&cont);
  EXPECT_FALSE(cont);
  EXPECT_EQ(r.host.starts.load(), 1);
  EXPECT_EQ(r.host.modes, (std::vector<std::string>{"jpeg"}));
  EXPECT_EQ(r.s.json.back(), R"({"codec":"jpeg","reason":"no_frames_fallback","t":"video.mode"})");
  EXPECT_TRUE(r.s.flags.h264Broken.load());
  EXPECT_TRUE(r.s.flags.forceFull.load());
  // The ban is measured from the fallback and ends exactly at 30 minutes.
  EXPECT_TRUE(h264Disabled(r.s.flags, r.s.now + 29 * 60 * 1000));
  EXPECT_FALSE(h264Disabled(r.s.flags, r.s.now + 30 * 60 * 1000));
  EXPECT_TRUE(logContains("H.264 连续 10 秒未出帧，自动回退 JPEG（编码器疑似不可用；本机 30 分钟内不再协商 H.264）"));
}

TEST(Stat, LoopEndsOnStop) {
  StatRig r;
  int ticks = 0;
  r.host.onSleep = [&](int ms) {
    EXPECT_EQ(ms, 1000);
    // The loop sleeps before it ticks: three sleeps return true and give three stats, and the
    // fourth returns false and ends the loop without another.
    return ++ticks <= 3;
  };
  statLoop(r.host, StatParts{.abr = &r.s.abr, .cap = r.s.cap.get()});
  EXPECT_EQ(ticks, 4);
  EXPECT_EQ(r.s.json.size(), 3u);
}

}  // namespace
}  // namespace omb::video

// System sound on in-memory devices: the 644-byte messages, mixing and
// resampling to 16 kHz mono, silence, back-pressure, the "audio" switch and
// how a run ends when something goes away.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>

#include "common/audio_message.h"
#include "common/log.h"
#include "host/audio/loop_capture.h"
#include "host/core/agent.h"
#include "tests/host_core/fake_modules.h"
#include "tests/host_core/fakes.h"
#include "tests/support/eventually.h"
#include "tests/support/tone.h"

namespace omb::host::test {
namespace {

using omb::test::eventually;
using omb::test::measureTone;
using omb::test::Tone;

constexpr double kAmp = 0.5;

std::function<double(int, std::int64_t)> sine(double hz, int rate, double amp = kAmp) {
  return [=](int, std::int64_t n) { return amp * std::sin(2 * std::numbers::pi * hz * double(n) / rate); };
}

// Every sample of `msgs` in order.
std::vector<double> samplesOf(const std::vector<Bytes>& msgs) {
  std::vector<double> out;
  for (auto& m : msgs) {
    auto d = decodeAudioMessage(m);
    EXPECT_TRUE(d);
    if (!d) continue;
    for (auto v : d->samples) out.push_back(v / 32767.0);
  }
  return out;
}

struct SoundRig {
  FakePlatform fp;
  FakeClock clock;
  std::shared_ptr<FakeSoundScript> script = fp.withSound(clock);
  std::shared_ptr<FakeModules> mods = std::make_shared<FakeModules>();
  FakeLinks& links = mods->links;
  std::shared_ptr<FakeSoundChannel> chan = std::make_shared<FakeSoundChannel>();
  std::unique_ptr<Agent> agent;
  std::int64_t startMono = 0;

  SoundRig() {
    logClearRecent();
    Config c;
    c.deviceID = "abcdEFGH23";
    c.server = "ws://127.0.0.1:9";
    auto path = std::filesystem::temp_directory_path() / "omb_sound_unused" / "config.json";
    agent = std::make_unique<Agent>(c, path.string(), fp.session->ident, fp.plat, clock);
    agent->attach(mods->roles(), mods);
    chan->now = [this] { return clock.monoMs(); };
    links.setSound(chan);
    script->wave = sine(1000, 48000);
  }
  // Calls `at(tick)` after each tick of the pump (ticks counted from 1 for
  // this run); the run stops itself after `ticks` unless it ended before.
  void run(std::size_t ticks, std::function<void(std::size_t)> at = {}) {
    std::size_t base = clock.recorded().size();
    clock.onSleep = [this, base, ticks, at](std::size_t n) {
      if (at) at(n - base);
      if (n - base == ticks) agent->setAudio(false);
    };
    startMono = clock.monoMs();
    agent->setAudio(true);
    ASSERT_TRUE(eventually([&] { return !agent->audioWanted() && script->alive == 0; }));
  }
  std::vector<std::uint32_t> seqs() {
    std::vector<std::uint32_t> out;
    for (auto& m : chan->messages()) out.push_back(decodeAudioMessage(m)->seq);
    return out;
  }
};

// A 1 kHz tone recorded in several formats comes out of the pump as a 1 kHz
// tone at 16 kHz mono, level kept, nothing lost or repeated between ticks.
TEST(AudioPump, ToneArrivesAt16kMonoWithinOnePercent) {
  for (auto f : {SoundFormat{48000, 2, SampleKind::f32, 4}, SoundFormat{44100, 2, SampleKind::s16, 2},
                 SoundFormat{96000, 6, SampleKind::s32, 4}, SoundFormat{16000, 1, SampleKind::f32, 4},
                 SoundFormat{22050, 1, SampleKind::f32, 4}}) {
    SCOPED_TRACE(testing::Message() << f.rate << "Hz/" << f.channels);
    SoundRig r;
    r.script->fmt = f;
    r.script->wave = sine(1000, f.rate);
    r.run(200);  // 2 s
    auto seq = r.seqs();
    ASSERT_FALSE(seq.empty());
    for (std::size_t i = 0; i < seq.size(); i++) ASSERT_EQ(seq[i], i + 1);
    auto x = samplesOf(r.chan->messages());
    // 2 s in, 32 000 out less what is still pending (< 320) and the filter's delay.
    EXPECT_LE(x.size(), 32000u);
    EXPECT_GE(x.size(), 32000u - 320 - 64);
    std::vector<double> steady(x.begin() + 320, x.end());
    Tone t = measureTone(steady, 16000);
    EXPECT_NEAR(t.hz, 1000, 10);
    EXPECT_NEAR(t.amp, kAmp, kAmp * 0.01);
    EXPECT_TRUE(logContains("音频: 开始回传（源 " + std::to_string(f.rate) + "Hz/" + std::to_string(f.channels) +
                            "声道 → 16000Hz 单声道）"));
  }
}

TEST(AudioPump, MessagesLeaveAsSoonAs20msAreThere) {
  SoundRig r;
  r.run(100);
  auto at = r.chan->sentAt;
  ASSERT_GE(at.size(), 45u);
  // 48 kHz: 160 samples a tick, so one message every second tick.
  for (std::size_t i = 2; i < at.size(); i++) EXPECT_EQ(at[i] - at[i - 1], 20) << i;
}

TEST(AudioPump, NothingPlayingSendsSilenceEvery130ms) {
  SoundRig r;
  r.script->wave = nullptr;
  r.run(100);
  auto msgs = r.chan->messages();
  ASSERT_EQ(msgs.size(), 7u);
  for (std::size_t i = 0; i < msgs.size(); i++) {
    EXPECT_EQ(r.chan->sentAt[i] - r.startMono, std::int64_t(130 * (i + 1)));
    auto d = decodeAudioMessage(msgs[i]);
    EXPECT_EQ(d->seq, i + 1);
    EXPECT_EQ(d->samples, AudioBlock{});
  }
}

TEST(AudioPump, SilentFlaggedPacketsSendZerosAtTheFullRate) {
  SoundRig r;
  r.script->flagSilent = true;
  r.run(100);
  auto x = samplesOf(r.chan->messages());
  EXPECT_GE(x.size(), 16000u - 320 - 64);
  for (double v : x) ASSERT_EQ(v, 0.0);
}

TEST(AudioPump, AFullChannelIsNotFedAndNothingIsReadMeanwhile) {
  SoundRig r;
  r.chan->queued = 256 * 1024 + 1;
  std::int64_t readDuringStall = -1;
  r.run(100, [&](std::size_t tick) {
    if (tick == 50) {
      readDuringStall = r.script->framesRead;
      r.chan->queued = 256 * 1024;  // at the limit: fed again
    }
  });
  EXPECT_EQ(readDuringStall, 0);
  ASSERT_FALSE(r.chan->sentAt.empty());
  EXPECT_GE(r.chan->sentAt.front() - r.startMono, 500);
  // The backlog collected during the stall is read 32 packets a tick after it.
  EXPECT_GT(r.script->framesRead, 48000 * 8 / 10);
}

// Sound cannot start: the controller is told why, and a later "audio" on
// tries again.
TEST(AudioPump, StartFailuresToastAndClearTheSwitch) {
  struct Case {
    const char* name;
    std::function<void(SoundRig&)> setup;
    std::string toast, log;
  };
  const std::vector<Case> cases = {
      {"no sound channel", [](SoundRig& r) { r.links.setSound(nullptr); },
       "声音只在直连通道上可用，请等直连建立后再打开", ""},
      {"no sound server",
       [](SoundRig& r) { r.script->openError = "连接声音服务失败: Connection refused"; },
       "远端声音不可用：连接声音服务失败: Connection refused",
       "音频: 打开系统声音失败: 连接声音服务失败: Connection refused"},
      {"unusable format", [](SoundRig& r) { r.script->fmt = SoundFormat{0, 2, SampleKind::f32, 4}; },
       "远端声音不可用：不支持的混音格式（采样率 0 / 声道 2）",
       "音频: 打开系统声音失败: 不支持的混音格式（采样率 0 / 声道 2）"},
      {"no devices at all", [](SoundRig& r) { r.fp.plat.devices.reset(); },
       "远端声音不可用：没有默认音频输出设备（无声卡，或远程会话里没有音频端点）", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SoundRig r;
    c.setup(r);
    r.agent->onText(R"({"t":"audio","on":true})", Origin::link);
    ASSERT_TRUE(r.links.waitFor(c.toast));
    ASSERT_TRUE(eventually([&] { return !r.agent->audioWanted(); }));
    if (!c.log.empty()) {
      EXPECT_TRUE(logContains(c.log));
    }
    EXPECT_TRUE(r.chan->messages().empty());
    EXPECT_EQ(r.script->alive, 0);
    EXPECT_FALSE(logContains("开始回传"));
    // The switch is free again: the next "on" starts a new attempt.
    int before = r.script->opened;
    r.agent->setAudio(true);
    ASSERT_TRUE(eventually([&] { return !r.agent->audioWanted(); }));
    if (r.fp.plat.devices && r.links.soundChannel()) {
      EXPECT_EQ(r.script->opened, before + 1);
    }
  }
}

// A run ends by itself when the viewer's channel goes, a send fails or the
// recording breaks; it leaves no recording open, and the next "on" starts
// over at sequence number 1.
TEST(AudioPump, RunsEndWhenSomethingGoesAway) {
  struct Case {
    const char* name;
    std::function<void(SoundRig&, std::size_t tick)> at;
    std::function<void(SoundRig&)> setup;
    std::string log, toast;
  };
  const std::vector<Case> cases = {
      {"viewer closed the channel", [](SoundRig& r, std::size_t t) { if (t == 20) r.chan->open = false; }, {},
       "音频: 通道已关闭，停止回传", ""},
      {"link went away", [](SoundRig& r, std::size_t t) { if (t == 20) r.links.setSound(nullptr); }, {},
       "音频: 通道已关闭，停止回传", ""},
      {"send failed", {}, [](SoundRig& r) { r.chan->failAfter = 5; }, "音频: 发送失败，停止回传: channel closed", ""},
      {"sound server went away", {}, [](SoundRig& r) { r.script->failAfterMs = 200; },
       "音频: 录音中断，停止回传: 声音服务已断开", "远端声音不可用：声音服务已断开"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SoundRig r;
    if (c.setup) c.setup(r);
    std::size_t lastTick = 0;
    r.run(1000, [&](std::size_t t) {
      lastTick = t;
      if (c.at) c.at(r, t);
    });
    EXPECT_LT(lastTick, 1000u) << "ended by itself";
    EXPECT_TRUE(logContains(c.log));
    if (!c.toast.empty()) {
      EXPECT_TRUE(r.links.waitFor(c.toast));
    }
    EXPECT_FALSE(logContains("控制端关闭了声音回传"));
    auto n = r.chan->messages().size();
    EXPECT_GT(n, 0u);
    // Again, with everything back.
    r.links.setSound(r.chan);
    r.chan->open = true;
    r.chan->failAfter = -1;
    r.script->failAfterMs = -1;
    r.run(20);
    auto seq = r.seqs();
    ASSERT_GT(seq.size(), n);
    EXPECT_EQ(seq[n], 1u);
    EXPECT_EQ(r.script->opened, 2);
  }
}

TEST(AudioPump, StartingAndStoppingManyTimesLeavesNothingBehind) {
  SoundRig r;
  for (int i = 0; i < 40; i++) r.run(4 + i % 5);
  EXPECT_EQ(r.script->opened, 40);
  EXPECT_EQ(r.script->maxAlive, 1);
  EXPECT_TRUE(logContains("音频: 控制端打开了声音回传"));
  EXPECT_TRUE(logContains("音频: 控制端关闭了声音回传"));
}

// Off and on again between two ticks: the old run ends at its next tick and
// never sends beside the new one, which starts at 1.
TEST(AudioPump, OffAndOnBetweenTicksNeverRunsTwoPumpsTogether) {
  SoundRig r;
  std::atomic<bool> switched{false};
  r.clock.onSleep = [&](std::size_t n) {
    if (n == 30 && !switched.exchange(true)) {
      r.agent->setAudio(false);
      r.agent->setAudio(true);
    }
  };
  r.agent->setAudio(true);
  ASSERT_TRUE(eventually([&] { return switched && r.script->opened == 2 && r.script->alive == 1; }));
  ASSERT_TRUE(eventually([&] { return r.seqs().size() > 40; }));
  r.agent->setAudio(false);
  ASSERT_TRUE(eventually([&] { return r.script->alive == 0; }));
  auto seq = r.seqs();
  std::size_t restarts = 0;
  for (std::size_t i = 1; i < seq.size(); i++) {
    if (seq[i] == 1) restarts++;
    else EXPECT_EQ(seq[i], seq[i - 1] + 1) << i;
  }
  EXPECT_EQ(restarts, 1u);
  EXPECT_LE(r.script->maxAlive, 2);
}

TEST(AudioPump, AgentGoingAwayEndsARunningPump) {
  SoundRig r;
  r.agent->setAudio(true);
  ASSERT_TRUE(eventually([&] { return r.seqs().size() > 10; }));
  r.agent.reset();
  EXPECT_EQ(r.script->alive, 0);
}

TEST(AudioSwitch, OnlyOnStartsARunAndRepeatsAreIgnored) {
  SoundRig r;
  r.script->wave = nullptr;
  r.agent->onText(R"({"t":"audio","on":false})", Origin::link);
  r.agent->onText(R"({"t":"audio"})", Origin::link);
  EXPECT_FALSE(r.agent->audioWanted());
  EXPECT_FALSE(logContains("音频:"));
  std::size_t base = r.clock.recorded().size();
  std::atomic<bool> stop{false};
  r.clock.onSleep = [&](std::size_t n) {
    if (n - base == 5) {
      // A repeated "on" while running starts nothing new.
      r.agent->onText(R"({"t":"audio","on":true})", Origin::link);
      r.agent->onText(R"({"t":"audio","on":1})", Origin::link);
    }
    if (n - base == 10) r.agent->onText(R"({"t":"audio","on":false})", Origin::link);
  };
  r.agent->onText(R"({"t":"audio","on":true})", Origin::link);
  ASSERT_TRUE(eventually([&] { return !r.agent->audioWanted() && r.script->alive == 0; }));
  EXPECT_EQ(r.script->opened, 1);
}

}  // namespace
}  // namespace omb::host::test

// System sound against a real PulseAudio server started by the test: a tone
// played into a null sink comes out of the host's pump at 16 kHz mono, and
// runs that start and stop, or lose their sink or server, leave no stream or
// thread behind.
#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>

#include "common/audio_message.h"
#include "common/log.h"
#include "host/core/agent.h"
#include "tests/host_core/fake_modules.h"
#include "tests/host_core/fakes.h"
#include "tests/host_core/pulse_devices.h"
#include "tests/support/eventually.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/tone.h"

namespace omb::host::test {
namespace {

using omb::test::eventually;
using omb::test::NullSink;
using omb::test::PulseDaemon;

// Counts this process's threads from /proc/self/task, which holds one entry per thread; names
// starting with a dot are skipped because readdir also returns "." and "..".
int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (auto* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

struct PulseRig {
  std::filesystem::path dir;
  PulseDaemon daemon;
  FakePlatform fp;
  // Non-owning pointer to the object moved into fp.plat.devices, kept so that the tests can read
  // its alive count.
  PulseDevices* devices;
  std::shared_ptr<FakeModules> mods = std::make_shared<FakeModules>();
  std::shared_ptr<FakeSoundChannel> chan = std::make_shared<FakeSoundChannel>();
  std::unique_ptr<Agent> agent;

  // An empty `server` means the rig's own daemon; any other value points the host elsewhere.
  explicit PulseRig(std::vector<NullSink> sinks, std::string server = {})
      : dir(std::filesystem::temp_directory_path() / ("omb_sound_" + std::to_string(::getpid()))),
        daemon(std::move(sinks)) {
    std::filesystem::create_directories(dir);
    // Tests build one rig per case in the same process, so without this logContains could match a
    // line left by an earlier case.
    logClearRecent();
    auto d = std::make_unique<PulseDevices>(server.empty() ? daemon.server() : server);
    devices = d.get();
    fp.plat.devices = std::move(d);
    Config c;
    c.deviceID = "abcdEFGH23";
    c.server = "ws://127.0.0.1:9";
    agent = std::make_unique<Agent>(c, (dir / "config.json").string(), fp.session->ident, fp.plat, systemClock());
    agent->attach(mods->roles(), mods);
    mods->links.setSound(chan);
  }
  ~PulseRig() {
    // The agent goes first, while the daemon, devices and channel it works with still exist and
    // before its config directory is removed.
    agent.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::size_t sent() { return chan->messages().size(); }
  // Both halves matter: the switch going off does not by itself show that the recording has been
  // closed.
  bool stopped() { return !agent->audioWanted() && devices->alive == 0; }
};

// Expects `msgs` to hold a single run from its start, since sequence numbers must begin at 1 and
// rise by one. Samples are scaled so that 32767 becomes 1.0.
std::vector<double> samplesOf(const std::vector<Bytes>& msgs, std::uint32_t* lastSeq = nullptr) {
  std::vector<double> out;
  std::uint32_t seq = 0;
  for (auto& m : msgs) {
    auto d = decodeAudioMessage(m);
    EXPECT_TRUE(d);
    if (!d) continue;
    EXPECT_EQ(d->seq, seq + 1);
    // Continues from the number received, so one gap is reported once and not again for every
    // later message.
    seq = d->seq;
    for (auto v : d->samples) out.push_back(v / 32767.0);
  }
  if (lastSeq) *lastSeq = seq;
  return out;
}

TEST(AudioPulse, AToneOnTheDefaultSinkArrivesAs16kMono) {
  // 48000 Hz is exactly three times the output rate, while 44100 / 16000 = 2.75625 also exercises
  // a ratio that is not whole; the channel counts cover stereo and mono.
  for (auto sink : {NullSink{"speakers", 48000, 2}, NullSink{"speakers", 44100, 1}}) {
    SCOPED_TRACE(sink.rate);
    PulseRig r({sink});
    ASSERT_TRUE(r.daemon.ok()) << r.daemon.error();
    auto wav = (r.dir / "tone.wav").string();
    ASSERT_TRUE(omb::test::writeToneWav(wav, sink.rate, sink.channels, 1000, 0.5, 3.0));
    r.agent->setAudio(true);
    // Playback starts only once messages flow, so the beginning of the tone meets a running pump.
    ASSERT_TRUE(eventually([&] { return r.sent() > 0; })) << "silence messages while nothing plays";
    auto player = r.daemon.play(wav, sink.name);
    ASSERT_TRUE(player);
    // 2 s of tone at 50 messages a second.
    ASSERT_TRUE(eventually([&] {
      // Recounted from zero on each poll, because messages() returns everything sent so far.
      std::size_t loud = 0;
      for (auto& m : r.chan->messages()) {
        auto d = decodeAudioMessage(m);
        int peak = 0;
        for (auto v : d->samples) peak = std::max(peak, std::abs(int(v)));
        // A tone of amplitude 0.5 peaks near 16383, so 8000 separates it clearly from silence.
        loud += peak > 8000;
      }
      return loud >= 100;
    }));
    r.agent->setAudio(false);
    ASSERT_TRUE(eventually([&] { return r.stopped(); }));
    auto x = samplesOf(r.chan->messages());
    // Trims the quiet lead-in and tail: `a` stops at the first sample of at least 0.1, `b` one
    // past the last.
    std::size_t a = 0, b = x.size();
    while (a < b && std::abs(x[a]) < 0.1) a++;
    while (b > a && std::abs(x[b - 1]) < 0.1) b--;
    // More than one second must remain, which also keeps the 800-sample cuts below within range.
    ASSERT_GT(b - a, 16000u);
    // Drops 50 ms at each end so that the edges of playback do not affect the measurement.
    std::vector<double> tone(x.begin() + std::ptrdiff_t(a + 800), x.begin() + std::ptrdiff_t(b - 800));
    auto t = omb::test::medianTone(tone, 16000, 1600);
    EXPECT_NEAR(t.hz, 1000, 10);
    EXPECT_NEAR(t.amp, 0.5, 0.5 * 0.02);
    EXPECT_TRUE(logContains("音频: 开始回传（源 " + std::to_string(sink.rate) + "Hz/" +
                            std::to_string(sink.channels) + "声道 → 16000Hz 单声道）"));
    // Asks the server itself, as stopped() only reflects the host's own count.
    EXPECT_TRUE(eventually([&] { return r.daemon.recordStreams() == 0; }));
  }
}

TEST(AudioPulse, StartingAndStoppingManyTimesLeavesNoStreamOrThread) {
  PulseRig r({{"speakers", 48000, 2}});
  ASSERT_TRUE(r.daemon.ok()) << r.daemon.error();
  // One run first, so lazily made process-wide state is not counted.
  r.agent->setAudio(true);
  ASSERT_TRUE(eventually([&] { return r.sent() > 0; }));
  r.agent->setAudio(false);
  ASSERT_TRUE(eventually([&] { return r.stopped(); }));
  int threads = threadCount();
  for (int i = 0; i < 15; i++) {
    // The channel keeps messages from earlier runs, so only growth beyond this count proves that
    // the new run sends.
    std::size_t before = r.sent();
    r.agent->setAudio(true);
    ASSERT_TRUE(eventually([&] { return r.sent() > before; })) << i;
    r.agent->setAudio(false);
    ASSERT_TRUE(eventually([&] { return r.stopped(); })) << i;
  }
  EXPECT_TRUE(eventually([&] { return r.daemon.recordStreams() == 0; }));
  // Polled because a thread may still be finishing when stopped() turns true; fewer threads than
  // the baseline is fine.
  EXPECT_TRUE(eventually([&] { return threadCount() <= threads; })) << threadCount() << " > " << threads;
}

// The sink unplugged or the server gone: the run ends by itself, tells the
// controller, and closes its recording; the server's fallback source (which
// could be a microphone) is never recorded instead.
TEST(AudioPulse, ARunEndsWhenItsSinkOrServerGoesAway) {
  struct Case {
    const char* name;
    std::function<void(PulseRig&)> remove;
  };
  const std::vector<Case> cases = {
      {"sink unloaded", [](PulseRig& r) { ASSERT_TRUE(r.daemon.pactl({"unload-module", "module-null-sink"})); }},
      {"server killed", [](PulseRig& r) { r.daemon.kill(); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PulseRig r({{"speakers", 48000, 2}, {"mic", 48000, 1}});
    ASSERT_TRUE(r.daemon.ok()) << r.daemon.error();
    // Taken before audio is switched on, so every thread the run adds has to be gone again at the
    // end.
    int threads = threadCount();
    r.agent->setAudio(true);
    // Waits for an open recording that has already delivered, so the removal hits a run in
    // progress.
    ASSERT_TRUE(eventually([&] { return r.sent() > 0 && r.devices->alive == 1; }));
    c.remove(r);
    // Nothing calls setAudio(false) here, so this holds only if the run clears the switch itself.
    ASSERT_TRUE(eventually([&] { return r.stopped(); }));
    EXPECT_TRUE(logContains("音频: 录音中断，停止回传: "));
    EXPECT_TRUE(r.mods->links.waitFor("远端声音不可用："));
    EXPECT_TRUE(eventually([&] { return threadCount() <= threads; }));
  }
}

TEST(AudioPulse, NoServerIsToldToTheController) {
  // The socket path does not exist, so connecting fails; the rig's daemon plays no part and its
  // state is not checked.
  PulseRig r({}, "unix:/nonexistent/omb/native");
  r.agent->setAudio(true);
  // Only the fixed beginning of the message is matched, leaving out the reason that follows it.
  ASSERT_TRUE(r.mods->links.waitFor("远端声音不可用：连接声音服务失败: "));
  ASSERT_TRUE(eventually([&] { return r.stopped(); }));
  EXPECT_TRUE(logContains("音频: 打开系统声音失败: 连接声音服务失败: "));
}

}  // namespace
}  // namespace omb::host::test

// A tone played on the host's default sink is heard on the viewer's sink:
// host recording and pump, a real peer link with the viewer's "zpa" channel,
// the viewer's jitter buffer and output. Pitch and level survive, and the
// sound starts and stops on the viewer's request.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/log.h"
#include "common/rtc/event_loop.h"
#include "host/core/agent.h"
#include "host/p2p/lanes.h"
#include "host/p2p/signal_codec.h"
#include "tests/host_core/fakes.h"
#include "tests/host_core/pulse_devices.h"
#include "tests/host_p2p/fake_env.h"
#include "tests/host_p2p/signal_relay.h"
#include "tests/support/eventually.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/tone.h"
#include "viewer/audio/sound_player.h"
#include "viewer/session/offer_peer.h"

// GLib keeps a one-time allocation for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:_dl_init\nleak:libglib-2.0.so\n";
}

namespace omb {
namespace {

using test::eventually;

// One daemon holds both ends' sinks. The two peers exchange signalling through tasks posted to
// `relay`, so neither side is called from inside the other's callback.
struct SoundE2E : ::testing::Test {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("omb_sound_e2e_" + std::to_string(::getpid()));
  // "hostout" comes first because the daemon makes its first sink the default. The player names
  // "viewerout" itself, so host and viewer sound do not mix.
  test::PulseDaemon daemon{{{"hostout", 48000, 2}, {"viewerout", 48000, 2}}};
  test::FakeEnv env;
  std::shared_ptr<host::p2pLanes> lanes;
  std::unique_ptr<test::SignalRelay> relay = std::make_unique<test::SignalRelay>();
  host::test::FakePlatform fp;
  std::unique_ptr<host::Agent> agent;
  std::unique_ptr<viewer::SoundPlayer> player;
  std::shared_ptr<viewer::OfferPeer> peer;

  void SetUp() override {
    logInit({.prefix = "host", .toStderr = false, .ringLines = 2000});
    // A fatal failure here still runs TearDown, which is why that checks `peer` and `lanes` for
    // null.
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    std::filesystem::create_directories(dir);
    lanes = env.lanes();
    fp.plat.devices = std::make_unique<host::test::PulseDevices>(daemon.server());
    host::Config c;
    c.deviceID = "abcdEFGH23";
    c.server = "ws://127.0.0.1:9";
    agent = std::make_unique<host::Agent>(c, (dir / "config.json").string(), fp.session->ident, fp.plat,
                                          systemClock());
    agent->attach(host::AgentModules{nullptr, lanes.get(), nullptr, nullptr}, nullptr);
    player = std::make_unique<viewer::SoundPlayer>(
        viewer::SoundOutputOptions{.server = daemon.server(), .device = "viewerout", .latencyMs = 30});
  }
  // The order matters: closing the peer comes first, and the object stays alive so that a late
  // relay task finds a closed peer, not a null pointer. The relay goes before the lanes its tasks
  // use, and the agent before the lanes it points to. The folder goes last.
  void TearDown() override {
    if (peer) peer->close();
    relay.reset();
    agent.reset();
    player.reset();
    if (lanes) lanes->closeAll();
    env.joinTasks();
    std::filesystem::remove_all(dir);
  }

  // The viewer's real peer offers "zp", "zpc" and "zpa"; true once the host
  // holds all three.
  bool connect() {
    // Set before the offer is posted, so the host's answer and candidates have a taker.
    env.onSend = [this](const Json& j) {
      if (msgType(j) == "p2p.answer") {
        std::string sdp = strField(j, "sdp");
        relay->post([this, sdp] { peer->setRemoteAnswer(sdp); });
      } else if (msgType(j) == "p2p.ice") {
        Json cand = j["candidate"];
        relay->post([this, cand] { peer->addRemoteCandidate(cand); });
      }
    };
    viewer::PeerEvents ev;
    ev.onCandidate = [this](Json c) {
      // An empty candidate string marks the end of gathering and is not forwarded to the host.
      if (strField(c, "candidate").empty()) return;
      Json msg = {{"t", "p2p.ice"}, {"candidate", c}, {"id", "0"}};
      relay->post([this, msg] { lanes->onSignal(msg); });
    };
    ev.onAudio = [this](Bytes b) { player->push(b); };
    std::string err;
    peer = viewer::rtcPeerFactory(std::make_shared<rtc::EventLoop>())({}, std::move(ev), err);
    if (!peer) return false;
    lanes->onSessionGrant();
    // Each call returns an error text, empty on success, and the first error ends the chain. The
    // channels come before createOffer so that the offer already describes a data connection.
    if (!peer->createMediaChannel().empty() || !peer->createControlChannel().empty() ||
        !peer->createAudioChannel().empty() || !peer->createOffer().empty())
      return false;
    std::string sdp = peer->localDescription();
    relay->post([this, sdp] { lanes->onSignal({{"t", "p2p.offer"}, {"sdp", sdp}, {"id", "0"}}); });
    // Both ends are checked, since either may see its channels open first. The null checks come
    // before the calls through `link` and the sound channel.
    return eventually([&] {
      auto link = lanes->active();
      return link && link->ready.load() && peer->controlOpen() && lanes->soundChannel() &&
             lanes->soundChannel()->isOpen();
    });
  }

  // The viewer asks over its control channel; the host's dispatcher gets it.
  void ask(bool on) {
    // The fake environment records what arrives; the message is passed to the agent by hand below,
    // once it has crossed the real channel. A failed ASSERT leaves this function, not the test
    // that called it.
    std::string text = on ? R"({"t":"audio","on":true})" : R"({"t":"audio","on":false})";
    ASSERT_EQ(peer->sendText(true, text), "");
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk(env.mu);
      for (auto& [isText, m] : env.received)
        if (isText && m == text) return true;
      return false;
    }));
    {
      // Emptied so that a later identical request cannot be matched by this old copy.
      std::lock_guard lk(env.mu);
      env.received.clear();
    }
    agent->onP2PMessage(true, asBytes(text));
  }
};

// Reads 16-bit mono at 16000 Hz, the rate the recorder must be started with, and scales it to
// about -1..1. For 3.5 s that is 56000 samples or 112000 bytes.
std::vector<double> readRecording(Process& rec, double seconds) {
  std::vector<std::uint8_t> raw(std::size_t(seconds * 16000) * 2);
  std::string err;
  // After a short read the test has failed, but the zeroed rest of the buffer is still converted,
  // as silence.
  EXPECT_TRUE(rec.readOutFull(raw.data(), raw.size(), err)) << err;
  std::vector<double> x;
  // Low byte first: 0x00, 0x40 gives 16384, or about 0.5. The cast to 16 bits restores the sign,
  // so 0xFF, 0xFF is -1.
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) x.push_back(std::int16_t(raw[i] | raw[i + 1] << 8) / 32767.0);
  return x;
}

TEST_F(SoundE2E, AToneOnTheHostIsHeardOnTheViewer) {
  ASSERT_TRUE(connect());
  ASSERT_EQ(player->start(), "");
  ask(true);
  // The tone waits for the log line as well as the flag, so that its beginning is not played
  // before the host starts sending.
  ASSERT_TRUE(eventually([&] { return agent->audioWanted() && logContains("音频: 开始回传"); }));
  auto wav = (dir / "tone.wav").string();
  ASSERT_TRUE(test::writeToneWav(wav, 48000, 2, 1000, 0.5, 3.0));
  // Recording starts before playback. Its 3.5 s leave half a second beyond the 3 s tone for the
  // delay on the way.
  auto rec = daemon.record("viewerout.monitor", 16000);
  ASSERT_TRUE(rec);
  auto play = daemon.play(wav, "hostout");
  ASSERT_TRUE(play);
  auto x = readRecording(*rec, 3.5);
  // Trims the silence at both ends: `a` stops at the first sample of at least 0.1, `b` just past
  // the last one. A silent recording gives a == b.
  std::size_t a = 0, b = x.size();
  while (a < b && std::abs(x[a]) < 0.1) a++;
  while (b > a && std::abs(x[b - 1]) < 0.1) b--;
  // More than 16000 samples also means that cutting 1600 from each end below leaves a valid range.
  ASSERT_GT(b - a, 16000u) << "less than a second of tone heard";
  // Leaves out 0.1 s at each end, where the sound starts and stops. With a = 4000 and b = 52000,
  // samples 5600 to 50399 are measured.
  auto t = test::medianTone({x.begin() + std::ptrdiff_t(a + 1600), x.begin() + std::ptrdiff_t(b - 1600)}, 16000, 1600);
  EXPECT_NEAR(t.hz, 1000, 10);
  EXPECT_NEAR(t.amp, 0.5, 0.5 * 0.05);
  auto st = player->stats();
  EXPECT_GT(st.played, 16000u);
  // Catching up after a burst is allowed, but not as the rule.
  EXPECT_LT(st.dropped, st.played / 10);

  // Off: the host stops sending, the viewer's sink falls silent.
  ask(false);
  ASSERT_TRUE(eventually([&] { return !agent->audioWanted() && logContains("音频: 控制端关闭了声音回传"); }));
  // `rec` is still running and counts as one stream, so 1 means the host has closed its own. A
  // failed query gives -1 and is simply tried again.
  EXPECT_TRUE(eventually([&] { return daemon.recordStreams() == 1; })) << "only the test's own recorder";
}

}  // namespace
}  // namespace omb

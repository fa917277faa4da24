// Mouth-to-ear latency of the host's sound: tone bursts played on the host's
// sink travel through the host's recording and pump, a real peer link, the
// viewer's jitter buffer and output to a second sink. Both sinks' monitors
// are recorded at once and each burst's onset is timed on both. The
// baseline, measured the same way in the same run, is PulseAudio's own
// loopback between the two sinks (no host, no viewer). Goal: <= 150 ms.
// Run under scripts/netns.sh.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/rtc/event_loop.h"
#include "host/core/agent.h"
#include "host/p2p/lanes.h"
#include "tests/host_core/fakes.h"
#include "tests/host_core/pulse_devices.h"
#include "tests/host_p2p/fake_env.h"
#include "tests/host_p2p/signal_relay.h"
#include "tests/support/eventually.h"
#include "tests/support/pulse_daemon.h"
#include "viewer/audio/sound_player.h"
#include "viewer/session/offer_peer.h"

namespace {

using namespace omb;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 16000;
constexpr int kBursts = 8;
constexpr double kThreshold = 0.1;

// A monitor recorded on its own thread. Each sample gets a wall time from the
// least-delayed read: t(i) = origin + i / rate, where origin is the earliest
// (arrival - samples so far / rate) seen, so buffering in the recorder cancels.
class Recorder {
 public:
  Recorder(test::PulseDaemon& d, const std::string& source) : proc_(d.record(source, kRate)) {
    if (proc_) th_ = std::thread([this] { run(); });
  }
  ~Recorder() { stop(); }
  bool ok() const { return proc_ != nullptr; }
  void stop() {
    if (!proc_) return;
    proc_->kill();
    if (th_.joinable()) th_.join();
  }
  // Times of the onsets (a sample above the threshold after 150 ms below).
  std::vector<Clock::time_point> onsets() {
    std::lock_guard lk(mu_);
    std::vector<Clock::time_point> out;
    std::size_t quiet = 0;
    for (std::size_t i = 0; i < x_.size(); i++) {
      if (std::abs(x_[i]) < kThreshold) {
        quiet++;
        continue;
      }
      if (quiet >= kRate * 15 / 100)
        out.push_back(origin_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(i) / kRate)));
      quiet = 0;
    }
    return out;
  }

 private:
  void run() {
    std::uint8_t buf[320];  // 10 ms
    bool first = true;
    for (;;) {
      std::size_t n = proc_->readOut(buf, sizeof buf);
      if (n == 0) return;
      auto now = Clock::now();
      std::lock_guard lk(mu_);
      carry_.insert(carry_.end(), buf, buf + n);
      std::size_t i = 0;
      for (; i + 1 < carry_.size(); i += 2) x_.push_back(std::int16_t(carry_[i] | carry_[i + 1] << 8) / 32767.0);
      carry_.erase(carry_.begin(), carry_.begin() + std::ptrdiff_t(i));
      auto o = now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(x_.size()) / kRate));
      if (first || o < origin_) origin_ = o;
      first = false;
    }
  }

  std::unique_ptr<Process> proc_;
  std::thread th_;
  std::mutex mu_;
  std::vector<std::uint8_t> carry_;
  std::vector<double> x_;
  Clock::time_point origin_{};
};

struct Figures {
  std::vector<double> ms;
  double median() const {
    if (ms.empty()) return -1;
    auto v = ms;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  double max() const { return ms.empty() ? -1 : *std::max_element(ms.begin(), ms.end()); }
};

// Plays the bursts on "hostout" while both monitors record; pairs each onset
// on the host's sink with the next one on the viewer's.
Figures measure(test::PulseDaemon& d, const std::string& wav) {
  Recorder host(d, "hostout.monitor"), viewer(d, "viewerout.monitor");
  Figures f;
  if (!host.ok() || !viewer.ok()) return f;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < kBursts; i++) {
    auto p = d.play(wav, "hostout");
    if (p) p->wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }
  host.stop();
  viewer.stop();
  auto a = host.onsets(), b = viewer.onsets();
  std::size_t j = 0;
  for (auto t : a) {
    while (j < b.size() && b[j] < t) j++;
    if (j == b.size()) break;
    double ms = std::chrono::duration<double, std::milli>(b[j] - t).count();
    if (ms < 1000) f.ms.push_back(ms);
  }
  return f;
}

// The host (real agent, real recording) and the viewer (real peer with its
// "zpa" channel, real player) over a loopback peer link.
struct Stack {
  test::PulseDaemon& daemon;
  std::filesystem::path dir;
  test::FakeEnv env;
  std::shared_ptr<host::p2pLanes> lanes = env.lanes();
  std::unique_ptr<test::SignalRelay> relay = std::make_unique<test::SignalRelay>();
  host::test::FakePlatform fp;
  std::unique_ptr<host::Agent> agent;
  std::unique_ptr<viewer::SoundPlayer> player;
  std::shared_ptr<viewer::OfferPeer> peer;

  Stack(test::PulseDaemon& d, std::filesystem::path where) : daemon(d), dir(std::move(where)) {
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
  ~Stack() {
    if (peer) peer->close();
    relay.reset();
    agent.reset();
    player.reset();
    lanes->closeAll();
    env.joinTasks();
  }

  std::string connect() {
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
      if (strField(c, "candidate").empty()) return;
      Json msg = {{"t", "p2p.ice"}, {"candidate", c}, {"id", "0"}};
      relay->post([this, msg] { lanes->onSignal(msg); });
    };
    ev.onAudio = [this](Bytes b) { player->push(b); };
    std::string err;
    peer = viewer::rtcPeerFactory(std::make_shared<rtc::EventLoop>())({}, std::move(ev), err);
    if (!peer) return "peer: " + err;
    lanes->onSessionGrant();
    if (!peer->createMediaChannel().empty() || !peer->createControlChannel().empty() ||
        !peer->createAudioChannel().empty() || !peer->createOffer().empty())
      return "offer failed";
    std::string sdp = peer->localDescription();
    relay->post([this, sdp] { lanes->onSignal({{"t", "p2p.offer"}, {"sdp", sdp}, {"id", "0"}}); });
    if (!test::eventually([&] {
          auto link = lanes->active();
          return link && link->ready.load() && peer->controlOpen() && lanes->soundChannel() &&
                 lanes->soundChannel()->isOpen();
        }))
      return "peer link not up";
    if (auto e = player->start(); !e.empty()) return "player: " + e;
    std::string on = R"({"t":"audio","on":true})";
    if (!peer->sendText(true, on).empty()) return "ask failed";
    // The host's dispatcher is not part of this stack: hand it the request.
    agent->onP2PMessage(true, asBytes(on));
    if (!test::eventually([&] { return agent->audioWanted() && logContains("音频: 开始回传"); }))
      return "host did not start sound";
    return {};
  }
};

void print(const char* name, const Figures& f) {
  std::printf("  %-34s median %6.1f ms  max %6.1f ms  (%zu of %d bursts)\n", name, f.median(), f.max(), f.ms.size(),
              kBursts);
}

}  // namespace

int main() {
  logInit({.prefix = "host", .toStderr = false, .ringLines = 2000});
  auto dir = std::filesystem::temp_directory_path() / ("omb_sound_latency_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int rc = 0;
  {
    test::PulseDaemon daemon({{"hostout", 48000, 2}, {"viewerout", 48000, 2}});
    if (!daemon.ok()) {
      std::fprintf(stderr, "pulseaudio: %s\n", daemon.error().c_str());
      return 1;
    }
    auto wav = (dir / "burst.wav").string();
    test::writeToneWav(wav, 48000, 2, 1000, 0.5, 0.2);

    // Baseline: the sound server alone moves the host sink's sound to the
    // viewer's sink, with the same 30 ms of device buffering as the player.
    std::string idx;
    Figures base;
    if (daemon.pactl({"load-module", "module-loopback", "source=hostout.monitor", "sink=viewerout", "latency_msec=30"},
                     &idx)) {
      base = measure(daemon, wav);
      while (!idx.empty() && (idx.back() == '\n' || idx.back() == ' ')) idx.pop_back();
      daemon.pactl({"unload-module", idx});
    }

    Figures ours;
    {
      Stack s(daemon, dir);
      if (auto e = s.connect(); !e.empty()) {
        std::fprintf(stderr, "stack: %s\n", e.c_str());
        rc = 1;
      } else {
        ours = measure(daemon, wav);
        auto st = s.player->stats();
        std::printf("viewer jitter buffer: played %llu, dropped %llu, concealed %llu, underruns %llu\n",
                    (unsigned long long)st.played, (unsigned long long)st.dropped,
                    (unsigned long long)st.concealed, (unsigned long long)st.underruns);
      }
    }
    std::printf("mouth-to-ear latency, host sink -> viewer sink (onset of a 1 kHz burst):\n");
    print("host + peer link + viewer", ours);
    print("baseline: PulseAudio loopback only", base);
    if (ours.ms.empty() || base.ms.empty()) rc = 1;
    else
      std::printf("  added by the sound path %.1f ms ; ratio %.2f ; goal <= 150 ms: %s\n", ours.median() - base.median(),
                  ours.median() / std::max(base.median(), 1.0), ours.median() <= 150 ? "met" : "NOT met");
  }
  std::filesystem::remove_all(dir);
  return rc;
}

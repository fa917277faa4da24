// turn_bench: relayed media through a TURN server (coturn, relay candidates
// only) against the relay's WebSocket relay mode, with a direct data channel
// as the ceiling, in the same run. Host → viewer binaries with a window in
// flight (16 unless --window; the receiver answers each window's last), as
// media flows under the host's pacer.
// Rounds interleave the modes so that load from other processes hits all of
// them alike; medians are printed, with the server's CPU time per MB.
// Run inside the private network namespace:
//   scripts/netns.sh build/release/bench/relay/turn_bench [--rounds N] [--seconds S] [--window N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/relay/relay_ws.h"
#include "common/rtc/event_loop.h"
#include "common/rtc/peer_connection.h"
#include "tests/support/turn_daemon.h"

namespace {

using namespace omb;
using Steady = std::chrono::steady_clock;

// Two peer connections in this process with one reliable, ordered channel;
// the answering side counts what arrives and answers every window-th.
class ChannelLink {
 public:
  ChannelLink(const std::vector<TurnServer>& turn, bool relayOnly, int window) : window_(window) {
    rtc::PeerCallbacks acb;
    acb.onLocalCandidate = [this](const rtc::IceCandidate& c) { (void)offerer_->addRemoteCandidate(c); };
    acb.onDataChannel = [this](std::shared_ptr<rtc::DataChannel> dc) {
      rtc::DataChannel* raw = dc.get();  // the connection keeps it alive
      rtc::ChannelCallbacks cb;
      cb.onBinary = [this, raw](Bytes b) {
        received_ += b.size();
        if (++messages_ % std::uint64_t(window_) == 0) (void)raw->sendText("ack");
      };
      dc->setCallbacks(cb);
    };
    answerer_ = make(turn, relayOnly, acb, "host");
    rtc::PeerCallbacks ocb;
    ocb.onLocalCandidate = [this](const rtc::IceCandidate& c) { (void)answerer_->addRemoteCandidate(c); };
    offerer_ = make(turn, relayOnly, ocb, "viewer");
    rtc::ChannelCallbacks cb;
    cb.onOpen = [this] { bump(open_); };
    cb.onText = [this](std::string) { bump(acks_); };
    auto ch = offerer_->createDataChannel("zp", {true, -1}, cb);
    if (!ch) throw std::runtime_error("channel: " + ch.error().message);
    channel_ = *ch;
    auto offer = offerer_->createOffer();
    if (!offer) throw std::runtime_error("offer: " + offer.error().message);
    if (!answerer_->setRemoteDescription(rtc::SdpType::Offer, *offer)) throw std::runtime_error("remote offer");
    auto answer = answerer_->createAnswer();
    if (!answer || !answerer_->setLocalDescription(rtc::SdpType::Answer, *answer) ||
        !offerer_->setRemoteDescription(rtc::SdpType::Answer, *answer))
      throw std::runtime_error("answer");
    if (!waitFor(open_, 1, std::chrono::seconds(20))) throw std::runtime_error("the channel did not open");
  }
  ~ChannelLink() {
    offerer_->closeAndWait();
    answerer_->closeAndWait();
  }

  // MB/s of `size`-byte messages for `seconds`, a window in flight.
  double throughput(std::size_t size, double seconds) {
    const Bytes payload(size, 4);
    std::uint64_t startBytes = received_;
    int acked = count(acks_);
    auto t0 = Steady::now();
    auto until = t0 + std::chrono::duration<double>(seconds);
    while (Steady::now() < until) {
      for (int i = 0; i < window_; ++i)
        if (!channel_->sendBinary(payload)) throw std::runtime_error("send failed");
      if (!waitFor(acks_, ++acked, std::chrono::seconds(10))) throw std::runtime_error("no answer in 10 s");
    }
    double secs = std::chrono::duration<double>(Steady::now() - t0).count();
    return double(received_ - startBytes) / secs / 1e6;
  }

 private:
  static std::unique_ptr<rtc::PeerConnection> make(const std::vector<TurnServer>& turn, bool relayOnly,
                                                   rtc::PeerCallbacks cb, const char* who) {
    auto pc = rtc::PeerConnection::create(
        {.events = std::make_shared<rtc::EventLoop>(), .stunServers = {}, .turnServers = turn, .relayOnly = relayOnly},
        std::move(cb));
    if (!pc) throw std::runtime_error(fmt::format("{}: {}", who, pc.error().message));
    return std::move(*pc);
  }
  void bump(int& n) {
    {
      std::lock_guard l(mu_);
      ++n;
    }
    cv_.notify_all();
  }
  int count(int& n) {
    std::lock_guard l(mu_);
    return n;
  }
  bool waitFor(int& n, int atLeast, std::chrono::seconds limit) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return n >= atLeast; });
  }

  const int window_;
  std::mutex mu_;
  std::condition_variable cv_;
  int open_ = 0, acks_ = 0;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> messages_{0};
  std::unique_ptr<rtc::PeerConnection> offerer_, answerer_;
  std::shared_ptr<rtc::DataChannel> channel_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Mode {
  explicit Mode(const char* n) : name(n) {}
  const char* name;
  std::vector<double> mbps, cpuPerMB;
};

int run(int argc, char** argv) {
  int rounds = 5, window = 16;
  double seconds = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::stod(argv[i + 1]);
    if (a == "--window") window = std::max(1, std::stoi(argv[i + 1]));
  }
  test::TurnDaemon turn;
  if (!turn.ok()) throw std::runtime_error(turn.error());
  bench::RelayProgram relay;
  boost::asio::io_context ioc;
  ChannelLink direct({}, false, window);
  ChannelLink viaTurn({turn.server("host")}, true, window);
  bench::RelayModePair relayMode(ioc, relay.port, relay.port, "turnbench2");

  for (std::size_t size : {std::size_t(1200), std::size_t(56000)}) {
    Mode d("direct data channel"), t("TURN (relay candidates only)"), w("WebSocket relay mode");
    for (int r = 0; r < rounds; ++r) {
      d.mbps.push_back(direct.throughput(size, seconds));
      double c0 = bench::cpuSeconds(turn.pid());
      t.mbps.push_back(viaTurn.throughput(size, seconds));
      t.cpuPerMB.push_back((bench::cpuSeconds(turn.pid()) - c0) * 1e3 / (t.mbps.back() * seconds));
      c0 = relay.cpu();
      w.mbps.push_back(relayMode.throughput(size, seconds, window));
      w.cpuPerMB.push_back((relay.cpu() - c0) * 1e3 / (w.mbps.back() * seconds));
    }
    fmt::print("binary {} B, {} in flight, {} rounds of {:.0f} s (medians)\n", size, window, rounds, seconds);
    for (auto* m : {&d, &t, &w})
      fmt::print("  {:<30} {:7.1f} MB/s{}\n", m->name, median(m->mbps),
                 m->cpuPerMB.empty() ? std::string() : fmt::format("   server CPU {:.2f} ms per MB", median(m->cpuPerMB)));
    fmt::print("  TURN / relay mode {:.2f}   TURN / direct {:.2f}\n", median(t.mbps) / median(w.mbps),
               median(t.mbps) / median(d.mbps));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return omb::bench::runOrReport(run, argc, argv); }

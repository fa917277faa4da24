// Media throughput over the host's link (whole and fragmented messages) and
// the "zpc" round trip of a ping answered through the link, each against the
// raw wrapper on the same connection. Rounds interleave the modes so that
// load from other processes hits all of them alike; medians are reported.
// Run under scripts/netns.sh:  rtc_link_bench [rounds] [MiB per send round]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/fragment.h"
#include "common/log.h"
#include "common/rtc/event_loop.h"
#include "host/p2p/lanes.h"
#include "host/p2p/signal_codec.h"
#include "tests/rtc/rtc_pair.h"

using namespace omb;
using Clock = std::chrono::steady_clock;

namespace {

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Rate {
  double mbps = 0;
  double cpuUsPerMB = 0;  // sending thread's CPU time per MB handed over
};

// Sends `total` bytes in messages of `size` through `send` (which may refuse
// when full: then waits a little) and answers the rate once all have arrived.
Rate measure(const std::function<bool(const Bytes&)>& send, test::Inbox& in, std::size_t size,
             std::size_t total, std::size_t perArrival) {
  Bytes msg(size, 4);
  std::size_t before = in.binaryCount();
  std::size_t n = total / size;
  double cpu = 0;
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < n;) {
    double c0 = threadCpuSeconds();
    bool ok = send(msg);
    cpu += threadCpuSeconds() - c0;
    if (ok) ++i;
    else std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  test::waitUntil([&] { return in.binaryCount() >= before + n * perArrival; }, 60000);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  {
    std::lock_guard<std::mutex> l(in.mu);
    in.binaries.clear();  // keep memory flat across rounds
  }
  return Rate{double(n * size) / s / 1e6, cpu * 1e6 / (double(n * size) / 1e6)};
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Pings over the viewer's "zpc", one at a time; answers the round trips in µs.
struct Pinger {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t got = 0;

  rtc::ChannelCallbacks callbacks() {
    rtc::ChannelCallbacks cb;
    cb.onText = [this](std::string) {
      {
        std::lock_guard<std::mutex> l(mu);
        ++got;
      }
      cv.notify_all();
    };
    return cb;
  }
  std::vector<double> run(rtc::DataChannel& zpc, int n) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i) {
      std::uint64_t want;
      {
        std::lock_guard<std::mutex> l(mu);
        want = got + 1;
      }
      auto t0 = Clock::now();
      if (!zpc.sendText(R"({"t":"ping","ts":1})")) continue;
      std::unique_lock<std::mutex> l(mu);
      // Unordered and unreliable: a lost ping is skipped, not waited for.
      if (!cv.wait_for(l, std::chrono::seconds(1), [&] { return got >= want; })) {
        got = want;
        continue;
      }
      out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return out;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::size_t total = (argc > 2 ? std::max(1, std::atoi(argv[2])) : 16) * (std::size_t(1) << 20);
  logInit({.prefix = "host", .toStderr = false});
  test::OfferSide v;
  if (!v.init()) return 1;
  // The agent's side: answers and candidates go to the offering side; a ping
  // is answered over the active link.
  struct Roles final : host::ControlSender, host::LinkHost {
    test::OfferSide& v;
    std::weak_ptr<host::p2pLanes> lanes;
    explicit Roles(test::OfferSide& side) : v(side) {}
    void sendJSON(const Json& j) override {
      if (msgType(j) == "p2p.answer") {
        std::string sdp = strField(j, "sdp");
        std::thread([&v = v, sdp] { v.acceptAnswer(sdp); }).detach();
      } else if (msgType(j) == "p2p.ice") {
        (void)v.pc->addRemoteCandidate(host::iceFromMap(j["candidate"]));
      }
    }
    void onP2PMessage(bool text, ByteView b) override {
      if (!text) return;
      auto m = parseObject(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      auto l = lanes.lock();
      if (!m || !l || msgType(*m) != "ping") return;
      if (auto link = l->active()) (void)link->sendText(*encodeJSON(Json{{"t", "pong"}, {"ts", (*m)["ts"]}}));
    }
    void requestFullFrame() override {}
  } roles(v);
  host::SystemLinkTimers timers;
  auto lanes = host::p2pLanes::create(roles, roles, timers,
                                     host::LinkSettings{.events = std::make_shared<rtc::EventLoop>()});
  roles.lanes = lanes;
  v.sendCandidate = [&](const rtc::IceCandidate& c) {
    std::thread([lanes, c] {
      lanes->onSignal({{"t", "p2p.ice"}, {"candidate", host::iceToJSON(c)}, {"id", "0"}});
    }).detach();
  };
  lanes->onSessionGrant();
  std::string offer = v.offer();
  lanes->onSignal({{"t", "p2p.offer"}, {"sdp", offer}, {"id", "0"}});
  auto link = lanes->active();
  if (!test::waitUntil([&] { return link->ready.load(); }, 30000)) {
    std::puts("no connection");
    return 1;
  }
  test::waitUntil([&] { return v.zpIn.opens >= 1 && v.zpcIn.opens >= 1; });
  test::waitUntil([&] { return link->cc != nullptr; });
  auto hostZp = link->dc;
  auto hostCc = link->cc;

  std::vector<double> raw, whole, frag, rawCpu, wholeCpu, fragCpu, rWhole, rFrag, oldFrag, oldFragCpu;
  for (int r = 0; r < rounds; ++r) {
    // Raw: the same channel, no routing, waiting on the same buffered limit.
    Rate a = measure(
        [&](const Bytes& m) { return hostZp->bufferedAmount() <= 393216 && bool(hostZp->sendBinary(m)); },
        v.zpIn, 56000, total, 1);
    Rate b = measure([&](const Bytes& m) { return link->sendBinaryKey(m, false); }, v.zpIn, 56000, total, 1);
    Rate c = measure([&](const Bytes& m) { return link->sendBinaryKey(m, false); }, v.zpIn, 200000, total, 4);
    // The earlier way of cutting: every fragment built as its own message
    // first, then copied again into the stack's buffer.
    std::uint32_t oldID = 1u << 31;
    Rate d = measure(
        [&](const Bytes& m) {
          if (hostZp->bufferedAmount() > 393216) return false;
          for (const Bytes& f : fragmentMessage(m, ++oldID))
            if (!hostZp->sendBinary(f)) return false;
          return true;
        },
        v.zpIn, 200000, total, 4);
    oldFrag.push_back(d.mbps), oldFragCpu.push_back(d.cpuUsPerMB);
    raw.push_back(a.mbps), whole.push_back(b.mbps), frag.push_back(c.mbps);
    rawCpu.push_back(a.cpuUsPerMB), wholeCpu.push_back(b.cpuUsPerMB), fragCpu.push_back(c.cpuUsPerMB);
    rWhole.push_back(b.mbps / a.mbps), rFrag.push_back(c.mbps / a.mbps);
  }
  std::printf("throughput, %d rounds of %zu MiB each, medians:\n", rounds, total >> 20);
  std::printf("  raw 56000-byte sends   %7.1f MB/s  sender %6.0f us CPU/MB\n", median(raw), median(rawCpu));
  std::printf("  link whole (56000)     %7.1f MB/s  sender %6.0f us CPU/MB  %5.1f %% of raw (per-round ratio median)\n",
              median(whole), median(wholeCpu), 100 * median(rWhole));
  std::printf("  link fragmented (200k) %7.1f MB/s  sender %6.0f us CPU/MB  %5.1f %% of raw (per-round ratio median)\n",
              median(frag), median(fragCpu), 100 * median(rFrag));
  std::printf("  raw copy-then-send fragments (200k) %7.1f MB/s  sender %6.0f us CPU/MB\n", median(oldFrag),
              median(oldFragCpu));

  // Round trips: the viewer pings on "zpc"; the host answers either through
  // the link (callback → onP2PMessage → parse → link->sendText) or with a raw
  // echo installed on the very same channel.
  Pinger p;
  v.zpc->setCallbacks(p.callbacks());
  std::vector<double> viaLink, viaRaw;
  rtc::ChannelCallbacks echo;
  echo.onText = [hostCc](std::string s) { (void)hostCc->sendText(s); };
  for (int r = 0; r < rounds; ++r) {
    link->onDataChannel(hostCc);  // the link's own handlers back
    auto a = p.run(*v.zpc, 200);
    hostCc->setCallbacks(echo);
    auto b = p.run(*v.zpc, 200);
    viaLink.insert(viaLink.end(), a.begin(), a.end());
    viaRaw.insert(viaRaw.end(), b.begin(), b.end());
  }
  link->onDataChannel(hostCc);
  double ml = median(viaLink), mr = median(viaRaw);
  std::printf("zpc round trip, median of %zu / %zu pings: link %.0f us, raw echo %.0f us, added %.0f us\n",
              viaLink.size(), viaRaw.size(), ml, mr, ml - mr);
  v.pc->close();
  lanes->onSessionEnd();
  return 0;
}

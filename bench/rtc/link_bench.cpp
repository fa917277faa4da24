// Media throughput over the host's link (whole and fragmented messages)
// against raw wrapper-to-wrapper sends in the same run. Run under
// scripts/netns.sh.
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/log.h"
#include "host/p2p/lanes.h"
#include "host/p2p/signal_codec.h"
#include "tests/rtc/rtc_pair.h"

using namespace omb;
using Clock = std::chrono::steady_clock;

namespace {

// Sends `total` bytes in messages of `size` through `send` (which may refuse
// when full: then waits a little) and answers MB/s once all have arrived.
double measure(const std::function<bool(const Bytes&)>& send, test::Inbox& in, std::size_t size,
               std::size_t total, std::size_t perArrival) {
  Bytes msg(size, 4);
  std::size_t before = in.binaryCount();
  std::size_t n = total / size;
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < n;) {
    if (send(msg)) ++i;
    else std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  test::waitUntil([&] { return in.binaryCount() >= before + n * perArrival; }, 60000);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return double(n * size) / s / 1e6;
}

}  // namespace

int main() {
  logInit({.prefix = "host", .toStderr = false});
  auto lanes = host::p2pLanes::create({});
  test::OfferSide v;
  if (!v.init()) return 1;
  lanes->env.sendJSON = [&](const Json& j) {
    if (msgType(j) == "p2p.answer") {
      std::string sdp = strField(j, "sdp");
      std::thread([&v, sdp] { v.acceptAnswer(sdp); }).detach();
    } else if (msgType(j) == "p2p.ice") {
      (void)v.pc->addRemoteCandidate(host::iceFromMap(j["candidate"]));
    }
  };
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
  test::waitUntil([&] { return v.zpIn.opens >= 1; });
  auto hostZp = link->dc;
  constexpr std::size_t kTotal = 40u << 20;
  // Raw: the same channel, no routing, waiting on the same buffered limit.
  double raw = measure(
      [&](const Bytes& m) { return hostZp->bufferedAmount() <= 393216 && !hostZp->sendBinary(m); },
      v.zpIn, 56000, kTotal, 1);
  double whole = measure([&](const Bytes& m) { return link->sendBinaryKey(m, false); }, v.zpIn,
                         56000, kTotal, 1);
  double frag = measure([&](const Bytes& m) { return link->sendBinaryKey(m, false); }, v.zpIn,
                        200000, kTotal, 4);
  std::printf("raw 56000-byte sends   %7.1f MB/s\n", raw);
  std::printf("link whole (56000)     %7.1f MB/s  %5.1f %% of raw\n", whole, 100 * whole / raw);
  std::printf("link fragmented (200k) %7.1f MB/s  %5.1f %% of raw\n", frag, 100 * frag / raw);
  v.pc->close();
  lanes->onSessionEnd();
  return 0;
}

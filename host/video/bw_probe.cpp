/*
 * Measures what the peer link can carry by sending paced filler at rising rates and watching
 * whether its send queue grows. Results go to the viewer as JSON and into the shared flags.
 */
#include "host/video/bw_probe.h"

#include <algorithm>

#include "common/log.h"
#include "common/media.h"
#include "common/message.h"

namespace omb::video {

void buildProbeFiller(Bytes& out, std::uint32_t offset, std::uint32_t rate, std::size_t k) {
  out.clear();
  out.reserve(9 + k);
  out.push_back(kKindProbe);
  putU32(out, offset);
  putU32(out, rate);
  for (std::size_t i = 0; i < k; ++i) out.push_back(std::uint8_t((i * 31) % 256));
}

namespace {

// Clears bwBusy on every way out.
struct BusyGuard {
  VideoFlags& f;
  explicit BusyGuard(VideoFlags& fl) : f(fl) { f.bwBusy = true; }
  ~BusyGuard() { f.bwBusy = false; }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
};

void send(ProbeHost& host, const Json& m) {
  // A message that fails to encode is dropped silently.
  if (auto t = encodeJSON(m)) host.sendJSON(*t);
}

}  // namespace

void runBwProbe(ProbeHost& host, VideoFlags& flags) {
  if (!host.linkReady()) {
    send(host, Json{{"t", "bw.end"}, {"error", "no_p2p"}, {"bytes", 0}});
    return;
  }
  auto sleep = [&](int ms) { host.sleep(ms); };
  // Set before the drain, because streams that kept sending could keep the queue from emptying.
  // The early return above leaves the flag untouched.
  BusyGuard busy(flags);
  // Queued media first drains, for up to 6 s.
  for (int i = 0; i < 300 && host.buffered() > 0; ++i) sleep(20);

  send(host, Json{{"t", "bw.start"}, {"bytes", 0}, {"mode", "ramp"}});
  logLine("阶梯测速开始：1/2/4/6/8 Mbps 各 2.5 秒");

  int sustained = 0;
  std::int64_t sent = 0;
  std::uint64_t peak = 0;
  std::int64_t began = host.nowMs();
  Bytes msg;
  for (int r : {1, 2, 4, 6, 8}) {
    std::uint64_t start = host.buffered();
    std::int64_t deadline = host.nowMs() + 2500;
    // One message per 20 ms slot: 4 Mbit/s gives about 10,000 bytes.
    std::size_t k = std::min<std::size_t>(55991, std::max<std::size_t>(2000, std::size_t(1e6 * r * 0.125 * 0.02)));
    // Clearing bwBusy elsewhere also ends the sending.
    while (host.nowMs() < deadline && flags.bwBusy.load()) {
      buildProbeFiller(msg, std::uint32_t(sent), std::uint32_t(r * 100), k);
      if (!host.sendProbe(ByteView(msg))) break;
      peak = std::max(peak, host.buffered());
      sleep(20);
      sent += std::int64_t(k);
    }
    std::uint64_t end = host.buffered();
    // Signed, since a queue that shrank would wrap to a huge unsigned growth and look like
    // overload.
    std::int64_t grew = std::int64_t(end) - std::int64_t(start);
    logf("测速档 {:.0f} Mbps：起始积压 {} KB → 结束 {} KB（涨 {} KB）", double(r), start / 1024, end / 1024, grew / 1024);
    // Leaves before `sustained` is updated: growth at 6 keeps 4, stored as 400 hundredths; failing
    // at 1 leaves 0.
    if (grew >= 262144) break;
    sustained = r;
  }
  flags.bwMbps = sustained * 100;
  flags.bwPeakKB = std::int64_t(peak / 1024);
  logf("阶梯测速结束：可承载 {:.0f} Mbps，共发 {} KB，峰值积压 {} KB", double(sustained), sent / 1024, peak / 1024);
  send(host, Json{{"t", "bw.end"},
                 {"bytes", sent},
                 {"ms", host.nowMs() - began},
                 {"peak_kb", peak / 1024},
                 {"mode", "ramp"},
                 {"mbps", sustained}});
}

}  // namespace omb::video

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

void send(ProbeContext& ctx, const Json& m) {
  if (!ctx.sendJSON) return;
  if (auto t = encodeJSON(m)) ctx.sendJSON(*t);
}

}  // namespace

void runBwProbe(ProbeContext& ctx) {
  if (!ctx.flags || !ctx.linkReady || !ctx.linkReady() || !ctx.buffered || !ctx.sendProbe) {
    send(ctx, Json{{"t", "bw.end"}, {"error", "no_p2p"}, {"bytes", 0}});
    return;
  }
  auto sleep = [&](int ms) {
    if (ctx.sleep) ctx.sleep(ms);
  };
  BusyGuard busy(*ctx.flags);
  for (int i = 0; i < 300 && ctx.videoBacklog && ctx.videoBacklog() > 0; ++i) sleep(20);

  send(ctx, Json{{"t", "bw.start"}, {"bytes", 0}, {"mode", "ramp"}});
  logLine("阶梯测速开始：1/2/4/6/8 Mbps 各 2.5 秒");

  int sustained = 0;
  std::int64_t sent = 0;
  std::uint64_t peak = 0;
  std::int64_t began = ctx.now();
  Bytes msg;
  for (int r : {1, 2, 4, 6, 8}) {
    std::uint64_t start = ctx.buffered();
    std::int64_t deadline = ctx.now() + 2500;
    std::size_t k = std::min<std::size_t>(55991, std::max<std::size_t>(2000, std::size_t(1e6 * r * 0.125 * 0.02)));
    while (ctx.now() < deadline && ctx.flags->bwBusy.load()) {
      buildProbeFiller(msg, std::uint32_t(sent), std::uint32_t(r * 100), k);
      if (!ctx.sendProbe(ByteView(msg))) break;
      peak = std::max(peak, ctx.buffered());
      sleep(20);
      sent += std::int64_t(k);
    }
    std::uint64_t end = ctx.buffered();
    std::int64_t grew = std::int64_t(end) - std::int64_t(start);
    logf("测速档 {:.0f} Mbps：起始积压 {} KB → 结束 {} KB（涨 {} KB）", double(r), start / 1024, end / 1024, grew / 1024);
    if (grew >= 262144) break;
    sustained = r;
  }
  ctx.flags->bwMbps = sustained * 100;
  ctx.flags->bwPeakKB = std::int64_t(peak / 1024);
  logf("阶梯测速结束：可承载 {:.0f} Mbps，共发 {} KB，峰值积压 {} KB", double(sustained), sent / 1024, peak / 1024);
  send(ctx, Json{{"t", "bw.end"},
                 {"bytes", sent},
                 {"ms", ctx.now() - began},
                 {"peak_kb", peak / 1024},
                 {"mode", "ramp"},
                 {"mbps", sustained}});
}

}  // namespace omb::video

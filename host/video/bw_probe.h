#pragma once
// Bandwidth probe: pushes filler at 1, 2, 4, 6 and 8 Mbit/s for 2.5 s each
// over the peer link's media channel and stops at the first rate under which
// the link's send buffer grows by 256 KiB or more. Runs in its own task for
// each {"t":"bw.probe"}; the stream loops send no media while `bwBusy` is set.
#include <cstdint>
#include <functional>
#include <string>

#include "common/bytes.h"
#include "host/video/clock.h"
#include "host/video/video_flags.h"

namespace omb::video {

struct ProbeContext {
  VideoFlags* flags = nullptr;
  NowFn now = systemNowMs;
  std::function<bool()> linkReady;               // a peer link exists and is ready
  std::function<std::uint64_t()> buffered;       // the link's send buffer, bytes
  std::function<bool(ByteView)> sendProbe;       // false: refused
  std::function<std::uint64_t()> videoBacklog;   // media still queued
  std::function<void(const std::string&)> sendJSON;
  std::function<void(int ms)> sleep;
};

// Filler message: kind 9, offset and rate (hundredths of Mbps) as 32-bit
// big-endian, then k bytes of the pattern (i × 31) mod 256.
void buildProbeFiller(Bytes& out, std::uint32_t offset, std::uint32_t rate, std::size_t k);

void runBwProbe(ProbeContext& ctx);

}  // namespace omb::video

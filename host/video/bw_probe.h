#pragma once
// Bandwidth probe: pushes filler at 1, 2, 4, 6 and 8 Mbit/s for 2.5 s each
// over the peer link's media channel and stops at the first rate under which
// the link's send buffer grows by 256 KiB or more. Runs in its own task for
// each {"t":"bw.probe"}; the stream loops send no media while `bwBusy` is set.
#include <cstdint>
#include <string>

#include "common/bytes.h"
#include "host/video/video_flags.h"

namespace omb::video {

// What a probe run asks of the host. It runs outside any stream generation,
// on a task of its own.
class ProbeHost {
 public:
  virtual ~ProbeHost() = default;
  virtual std::int64_t nowMs() = 0;
  // A peer link exists and is ready.
  virtual bool linkReady() = 0;
  // Bytes queued on the link's media channel: the probe's filler and any
  // media still waiting.
  virtual std::uint64_t buffered() = 0;
  // One filler message on the ready link; false: refused.
  virtual bool sendProbe(ByteView msg) = 0;
  // A control message, already encoded.
  virtual void sendJSON(const std::string& json) = 0;
  virtual void sleep(int ms) = 0;
};

// Filler message: kind 9, offset and rate (hundredths of Mbps) as 32-bit
// big-endian, then k bytes of the pattern (i × 31) mod 256.
void buildProbeFiller(Bytes& out, std::uint32_t offset, std::uint32_t rate, std::size_t k);

// One probe; sets `flags.bwBusy` while it runs and leaves the result in
// `flags.bwMbps` and `flags.bwPeakKB`.
void runBwProbe(ProbeHost& host, VideoFlags& flags);

}  // namespace omb::video

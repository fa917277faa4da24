#pragma once
// Flags and counters shared between the stream loop and the rest of the host
// (message handlers, bandwidth probe, session tracker, statistics). The agent
// owns one of these for the life of the process; every member is atomic.
#include <atomic>
#include <cstdint>

namespace omb::video {

struct VideoFlags {
  std::atomic<bool> forceFull{false};        // next pass must be a whole frame
  std::atomic<bool> clientPNG{false};        // the viewer decodes PNG tiles
  std::atomic<bool> bwBusy{false};           // a bandwidth probe runs: send no media
  std::atomic<bool> degraded{false};         // capturing a disconnected desktop
  std::atomic<bool> degradedNoFrame{false};  // ... and it gives no picture
  std::atomic<std::int64_t> capFailAt{0};    // Unix ms of the last failed grab
  std::atomic<std::int64_t> dropped{0};      // skipped or dropped passes
  std::atomic<std::int64_t> framesSent{0};   // passes that sent something
  std::atomic<int> scrW{0}, scrH{0};         // desktop size last announced
  std::atomic<bool> h264Broken{false};       // the H.264 path failed to deliver
  std::atomic<std::int64_t> h264BrokenAt{0};
  std::atomic<std::int64_t> h264ModeAt{0};   // Unix ms H.264 mode started
  std::atomic<std::int64_t> lastAUAt{0};     // Unix ms of the last access unit
  // Bandwidth probe results and transport rates (statistics).
  std::atomic<std::int64_t> bwMbps{0};       // hundredths of Mbps
  std::atomic<std::int64_t> bwPeakKB{0};
  std::atomic<std::int64_t> rateKbps{0};
  std::atomic<std::int64_t> ratePeak{0};     // decaying peak of rateKbps
};

// True while H.264 must not be offered again: broken, and either with no time
// or less than 30 minutes ago.
inline bool h264Disabled(const VideoFlags& f, std::int64_t nowMs) {
  if (!f.h264Broken.load()) return false;
  std::int64_t at = f.h264BrokenAt.load();
  return at == 0 || nowMs - at < 30LL * 60 * 1000;
}

}  // namespace omb::video

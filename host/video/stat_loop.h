#pragma once
// Once a second beside every stream: the "stat" message for the viewer's
// status bar, the transport rate figures the send budget uses, and the
// fallback to JPEG when H.264 has produced nothing for 10 s.
#include <cstdint>
#include <string>
#include <utility>

#include "host/video/abr.h"
#include "host/video/capturer.h"
#include "host/video/stream_host.h"

namespace omb::video {

// What the statistics line reads of the H.264 path (host/h264 has it).
class EncoderStats {
 public:
  virtual ~EncoderStats() = default;
  // Moving mean of the units' message sizes, bytes.
  virtual std::int64_t meanUnitBytes() = 0;
  // "h264_nvenc", "h264_qsv", "h264_amf" or anything else (software).
  virtual std::string hwEncoder() = 0;
  // The running encoder's picture size; (0, 0) when none.
  virtual std::pair<int, int> encodedSize() = 0;
};

// Releases a mouse button the system shows held with no viewer press behind
// it (host/input does); `w`, `h`: the capture size now.
class ButtonHealer {
 public:
  virtual ~ButtonHealer() = default;
  virtual void healStuckMouseButton(int w, int h) = 0;
};

// The module parts the statistics loop works with; they outlive the loop.
struct StatParts {
  Abr* abr = nullptr;              // none: the loop returns at once
  Capturer* cap = nullptr;
  EncoderStats* h264 = nullptr;    // none: software, no units
  ButtonHealer* input = nullptr;   // stuck mouse buttons are healed each tick
};

// State carried from one tick to the next.
class StatTicker {
 public:
  // `parts.abr` must be set.
  StatTicker(StreamHost& host, const StatParts& parts) : host_(host), parts_(parts) {}
  // One tick; false when the loop must end (the stream was restarted).
  bool tick();

 private:
  StreamHost& host_;
  StatParts parts_;
  bool first_ = true;
  std::int64_t frames_ = 0, bytes_ = 0, vid_ = 0, at_ = 0;
};

// Ticks once a second until the generation's stop signal.
void statLoop(StreamHost& host, const StatParts& parts);

}  // namespace omb::video

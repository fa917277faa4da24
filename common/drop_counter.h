#pragma once
// Counts dropped messages of one kind for one peer and says when a log line
// is due: at most one per interval, carrying every drop since the previous
// line, so a flood costs one line a second instead of one per message.
// Not thread-safe: the owner holds its lock around each call.
#include <cstdint>

namespace omb {

class DropCounter {
 public:
  explicit DropCounter(std::int64_t intervalMs = 1000) : intervalMs_(intervalMs) {}

  // One more drop at monotonic time `nowMs`; the count for a line now, or 0
  // while the previous line is younger than the interval.
  std::int64_t drop(std::int64_t nowMs) {
    ++pending_;
    if (logged_ && nowMs - lastLineMs_ < intervalMs_) return 0;
    logged_ = true;
    lastLineMs_ = nowMs;
    return take();
  }
  // The drops no line has reported yet (for a last line when the peer closes).
  std::int64_t take() {
    std::int64_t n = pending_;
    pending_ = 0;
    return n;
  }

 private:
  const std::int64_t intervalMs_;
  std::int64_t pending_ = 0;
  bool logged_ = false;
  std::int64_t lastLineMs_ = 0;
};

}  // namespace omb

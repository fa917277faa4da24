#pragma once
// `uiLogRing`: the last log lines for the host's panel. Every log write is
// trimmed of trailing CR and LF, split at LF, empty lines dropped; only the
// last `max` lines are kept.
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace omb {

class UiLogRing {
 public:
  explicit UiLogRing(std::size_t max = 400) : max_(max) {}
  void write(std::string_view bytes);
  // The last `n` lines, oldest first.
  std::vector<std::string> tail(std::size_t n) const;

 private:
  std::size_t max_;
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

// The process's ring, fed by every log line.
UiLogRing& uiLogRing();

}  // namespace omb

#pragma once
// The transient notice over the picture: shown for 5 s, then one repaint
// from the 120 ms timer takes it away.
#include <cstdint>
#include <mutex>
#include <string>

namespace omb::viewer {

inline constexpr std::int64_t kNoticeLifeMs = 5000;

struct NoticeState {
  std::string text;
  std::int64_t at = 0;  // Unix ms
};

// Any thread may set; painting reads under the same lock.
class NoticeBoard {
 public:
  void set(std::string text, std::int64_t nowMs);
  NoticeState state() const;
  // The text to draw at `now`, empty once the notice has expired.
  std::string visible(std::int64_t nowMs) const;
  // True in the window where the timer must repaint to clear it.
  bool expiring(std::int64_t nowMs) const;

 private:
  mutable std::mutex mu_;
  NoticeState s_;
};

}  // namespace omb::viewer

/*
 * Keeps one timed message under a lock, and readers judge its age on a copy.
 */
#include "viewer/ui/notice.h"

namespace omb::viewer {

void NoticeBoard::set(std::string text, std::int64_t nowMs) {
  std::lock_guard lk(mu_);
  s_.text = std::move(text);
  s_.at = nowMs;
}

NoticeState NoticeBoard::state() const {
  std::lock_guard lk(mu_);
  return s_;
}

std::string NoticeBoard::visible(std::int64_t nowMs) const {
  NoticeState s = state();
  if (s.text.empty() || nowMs - s.at >= kNoticeLifeMs) return {};
  return s.text;
}

bool NoticeBoard::expiring(std::int64_t nowMs) const {
  NoticeState s = state();
  std::int64_t age = nowMs - s.at;
  // The 400 ms span is wider than three 120 ms ticks, so a slightly late timer still repaints.
  return !s.text.empty() && age > kNoticeLifeMs && age < kNoticeLifeMs + 400;
}

}  // namespace omb::viewer

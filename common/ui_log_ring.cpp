#include "common/ui_log_ring.h"

namespace omb {

void UiLogRing::write(std::string_view bytes) {
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.remove_suffix(1);
  std::lock_guard lk(mu_);
  while (!bytes.empty()) {
    std::size_t nl = bytes.find('\n');
    std::string_view line = bytes.substr(0, nl);
    if (!line.empty()) lines_.emplace_back(line);
    if (nl == std::string_view::npos) break;
    bytes.remove_prefix(nl + 1);
  }
  while (lines_.size() > max_) lines_.pop_front();
}

std::vector<std::string> UiLogRing::tail(std::size_t n) const {
  std::lock_guard lk(mu_);
  std::size_t from = lines_.size() > n ? lines_.size() - n : 0;
  return {lines_.begin() + std::ptrdiff_t(from), lines_.end()};
}

UiLogRing& uiLogRing() {
  static UiLogRing ring;
  return ring;
}

}  // namespace omb

/*
 * Sets a flag under a mutex and wakes all waiters; they test the flag itself, so a wait begun
 * after closing returns at once.
 */
#include "common/stop_signal.h"

namespace omb {

void StopSignal::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

bool StopSignal::waitFor(std::chrono::milliseconds d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return closed_; });
}

void StopSignal::wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_; });
}

}  // namespace omb

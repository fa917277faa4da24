#pragma once
// A fixed-capacity queue: producers never wait (a full queue refuses), the
// consumer waits with a stop signal.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace omb::host {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t cap) : cap_(cap) {}

  bool tryPush(T v) {
    {
      std::lock_guard lk(mu_);
      if (q_.size() >= cap_ || closed_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }

  // Waits up to `d` for an item.
  std::optional<T> popFor(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, d, [&] { return !q_.empty() || closed_; }) || q_.empty())
      return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

  // Wakes the consumer for good.
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  std::size_t capacity() const { return cap_; }

 private:
  std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace omb::host

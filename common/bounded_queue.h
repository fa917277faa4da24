#pragma once
// A fixed-capacity queue between threads that can be closed: pushes wait (or
// fail at once) when full, pops wait until an item arrives, the queue is
// closed, or a deadline passes. Media queues use `tryPush` and drop rather
// than buffer.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace omb {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t cap) : cap_(cap ? cap : 1) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Without waiting; false when full or closed.
  bool tryPush(T v) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_all();
    return true;
  }
  // Waits for room; false when closed.
  bool push(T v) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
    if (closed_) return false;
    q_.push_back(std::move(v));
    lk.unlock();
    cv_.notify_all();
    return true;
  }
  // Waits until `deadline`; none on time-out or when closed and drained.
  template <class Clock, class Dur>
  std::optional<T> popUntil(std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_until(lk, deadline, [&] { return closed_ || !q_.empty(); })) return std::nullopt;
    return takeLocked(lk);
  }
  std::optional<T> popFor(std::chrono::milliseconds d) { return popUntil(std::chrono::steady_clock::now() + d); }
  std::optional<T> pop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
    return takeLocked(lk);
  }
  std::optional<T> tryPop() {
    std::unique_lock lk(mu_);
    return takeLocked(lk);
  }
  void clear() {
    {
      std::lock_guard lk(mu_);
      q_.clear();
    }
    cv_.notify_all();
  }
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Closed and nothing left to take.
  bool drained() const {
    std::lock_guard lk(mu_);
    return closed_ && q_.empty();
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  std::size_t capacity() const { return cap_; }

 private:
  std::optional<T> takeLocked(std::unique_lock<std::mutex>& lk) {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    lk.unlock();
    cv_.notify_all();
    return v;
  }

  std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace omb

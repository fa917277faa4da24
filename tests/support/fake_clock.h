#pragma once
// A clock that moves only when told: `advance`, or a sleep, which records its
// length and returns at once. Both readings move together.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "common/clock.h"

namespace omb::test {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t startMs = 1'700'000'000'000) : now(startMs), start_(startMs) {}

  std::atomic<std::int64_t> now;
  // Called after each recorded sleep with the number of sleeps so far.
  std::function<void(std::size_t count)> onSleep;

  std::int64_t nowMs() override { return now.load(); }
  // Far from zero, like a real monotonic clock, so no reading looks unset.
  std::int64_t monoMs() override { return now.load() - start_ + 1'000'000'000; }
  bool sleepFor(std::int64_t ms, const StopSignal* stop) override {
    std::size_t n;
    {
      std::lock_guard lk(mu_);
      sleeps_.push_back(ms);
      n = sleeps_.size();
    }
    now += ms;
    if (onSleep) onSleep(n);
    return !(stop && stop->closed());
  }
  void advance(std::int64_t ms) { now += ms; }
  FakeClock& operator+=(std::int64_t ms) {
    now += ms;
    return *this;
  }
  std::vector<std::int64_t> recorded() {
    std::lock_guard lk(mu_);
    return sleeps_;
  }

 private:
  const std::int64_t start_;
  std::mutex mu_;
  std::vector<std::int64_t> sleeps_;
};

}  // namespace omb::test

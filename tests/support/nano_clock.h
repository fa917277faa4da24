#pragma once
// A clock that moves only when told, to the nanosecond, so that pacing waits
// of a few microseconds add up as they would for real. Sleeps move it at
// once. Both readings move together.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/clock.h"

namespace omb::test {

class NanoClock final : public Clock {
 public:
  std::int64_t nowNs() override { return kUnixStart + ns_.load(); }
  // Far from zero, like a real monotonic clock.
  std::int64_t monoNs() override { return ns_.load(); }
  std::int64_t nowMs() override { return nowNs() / 1'000'000; }
  std::int64_t monoMs() override { return monoNs() / 1'000'000; }
  bool sleepFor(std::int64_t ms, const StopSignal* stop) override {
    ns_ += ms * 1'000'000;
    return !(stop && stop->closed());
  }
  void sleepNs(std::int64_t ns) override { ns_ += ns; }

  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
  // The monotonic reading as a steady-clock point.
  std::chrono::steady_clock::time_point steady() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns_.load()));
  }

 private:
  // Not on a whole millisecond, so nothing can lean on that by accident.
  static constexpr std::int64_t kUnixStart = 1'700'000'000'000'000'123;
  std::atomic<std::int64_t> ns_{1'000'000'000'000};
};

}  // namespace omb::test

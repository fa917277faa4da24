#pragma once
// Time for the file module: a monotonic clock for pacing and deadlines, a
// sleeper, and the wall clock for Unix timestamps. Tests swap in a manual
// clock whose sleep just moves time forward.
#include <chrono>
#include <cstdint>
#include <functional>

namespace omb::files {

using SteadyTime = std::chrono::steady_clock::time_point;

struct FileClock {
  std::function<SteadyTime()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::function<std::int64_t()> unixNanos;

  std::int64_t unixMs() const { return unixNanos() / 1'000'000; }

  static FileClock system();
};

}  // namespace omb::files

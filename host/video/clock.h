#pragma once
// Wall clock in Unix milliseconds, replaceable in tests.
#include <chrono>
#include <cstdint>
#include <functional>

namespace omb::video {

using NowFn = std::function<std::int64_t()>;

inline std::int64_t systemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace omb::video

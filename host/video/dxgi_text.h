#pragma once
// Durations in DXGI log lines, written compactly: 250ms, 2s, 1m0s.
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace omb::video {

inline std::string compactDuration(std::int64_t ms) {
  if (ms <= 0) return "0s";
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::int64_t m = ms / 60'000;
  std::int64_t s = ms % 60'000;
  std::string sec = fmt::format("{}", s / 1000);
  if (s % 1000 != 0) {
    std::string frac = fmt::format("{:03}", s % 1000);
    while (frac.back() == '0') frac.pop_back();
    sec += "." + frac;
  }
  sec += "s";
  if (m == 0) return sec;
  return fmt::format("{}m{}", m, sec);
}

}  // namespace omb::video

/*
 * Turns a millisecond count into short text with integer arithmetic: plain milliseconds below one
 * second, then seconds, with minutes and hours in front when needed.
 */
#include "host/files/duration_text.h"

#include <fmt/format.h>

namespace omb::files {

namespace {

// Seconds with up to three decimals, trailing zeros dropped.
std::string seconds(long long ms) {
  std::string s = fmt::format("{}", ms / 1000);
  long long frac = ms % 1000;
  if (frac) {
    // Padding keeps the place value: 1050 ms gives "050", trimmed to "05", so "1.05s".
    std::string f = fmt::format("{:03d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s + "s";
}

}  // namespace

std::string durationText(std::chrono::milliseconds d) {
  long long ms = d.count();
  std::string sign;
  if (ms < 0) {
    sign = "-";
    ms = -ms;
  }
  if (ms == 0) return "0s";
  if (ms < 1000) return fmt::format("{}{}ms", sign, ms);
  long long h = ms / 3'600'000, m = ms / 60'000 % 60;
  long long rest = ms % 60'000;
  // Zero minutes stay: 3,600,500 ms reads "1h0m0.5s".
  if (h) return fmt::format("{}{}h{}m{}", sign, h, m, seconds(rest));
  if (m) return fmt::format("{}{}m{}", sign, m, seconds(rest));
  return sign + seconds(rest);
}

}  // namespace omb::files

#pragma once
// Frequency and level of a recorded sine tone.
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace omb::test {

struct Tone {
  double hz = 0, amp = 0;
};

// Frequency from the first and last upward zero crossing (interpolated), and
// amplitude from the RMS over the whole periods between them. Zero when
// fewer than two periods are there.
inline Tone measureTone(const std::vector<double>& x, int rate) {
  std::vector<double> ups;
  for (std::size_t i = 1; i < x.size(); i++)
    if (x[i - 1] < 0 && x[i] >= 0) ups.push_back(double(i - 1) + x[i - 1] / (x[i - 1] - x[i]));
  if (ups.size() < 3) return {};
  Tone t;
  t.hz = double(ups.size() - 1) * rate / (ups.back() - ups.front());
  double sum = 0;
  std::size_t a = std::size_t(std::ceil(ups.front())), b = std::size_t(ups.back());
  for (std::size_t i = a; i < b; i++) sum += x[i] * x[i];
  t.amp = std::sqrt(sum / double(b - a)) * std::numbers::sqrt2;
  return t;
}

}  // namespace omb::test

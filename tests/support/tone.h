#pragma once
// Frequency and level of a recorded sine tone.
#include <cmath>
#include <cstddef>
#include <algorithm>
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

// The median tone over windows of `window` samples, skipping windows
// quieter than `floor`: a real device under load may leave a gap or cut a
// block, which should not pass for a change of pitch or level.
inline Tone medianTone(const std::vector<double>& x, int rate, std::size_t window, double floor = 0.05) {
  std::vector<double> hz, amp;
  for (std::size_t a = 0; a + window <= x.size(); a += window) {
    Tone t = measureTone({x.begin() + std::ptrdiff_t(a), x.begin() + std::ptrdiff_t(a + window)}, rate);
    if (t.amp < floor) continue;
    hz.push_back(t.hz);
    amp.push_back(t.amp);
  }
  if (hz.empty()) return {};
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  return {median(hz), median(amp)};
}

}  // namespace omb::test

/*
 * Computes the tray icon's pixels instead of loading an image. Each row gets one step of a
 * vertical blue gradient, pixels of the monitor shape turn white, and the distance to the rounded
 * corners becomes the alpha. The monitor's coordinates are fixed for a 32-pixel grid and do not
 * scale with kIconSize.
 */
#include "host/tray/tray_icon.h"

#include <algorithm>
#include <cmath>

namespace omb::host::tray {
namespace {

bool inside(int x, int y, int l, int t, int r, int b) { return x >= l && x <= r && y >= t && y <= b; }

bool monitorPixel(int x, int y) {
  // A frame two pixels thick: the outer 16 × 11 rectangle less the inner 12 × 7, both bounds
  // inclusive.
  bool outline = inside(x, y, 8, 9, 23, 19) && !inside(x, y, 10, 11, 21, 17);
  return outline || inside(x, y, 14, 20, 17, 21) || inside(x, y, 10, 22, 21, 23);
}

// Coverage of the rounded square (corner radius 7) at a pixel centre: 1
// inside, falling linearly to 0 over one pixel at the rounded edge.
double coverage(int x, int y) {
  constexpr double r = 7.0, lo = 7.0, hi = kIconSize - 7.0;
  double px = x + 0.5, py = y + 0.5;
  // Only corner pixels end up far from the clamped point. Pixel (0,0) has d ≈ 9.19 and gets 0;
  // mid-edge pixel (0,16) has d = 6.5 and gets 1.
  double cx = std::clamp(px, lo, hi), cy = std::clamp(py, lo, hi);
  double d = std::hypot(px - cx, py - cy);
  return std::clamp(r + 0.5 - d, 0.0, 1.0);
}

}  // namespace

std::vector<std::uint32_t> trayIconArgb() {
  std::vector<std::uint32_t> px(kIconSize * kIconSize);
  for (int y = 0; y < kIconSize; y++) {
    double t = double(y) / (kIconSize - 1);
    auto mix = [t](int a, int b) { return std::uint32_t(std::lround(a + (b - a) * t)); };
    std::uint32_t r = mix(0x3B, 0x1B), g = mix(0x8B, 0x5F), b = mix(0xFF, 0xD0);
    for (int x = 0; x < kIconSize; x++) {
      auto a = std::uint32_t(std::lround(coverage(x, y) * 255));
      std::uint32_t rgb = monitorPixel(x, y) ? 0xFFFFFFu : (r << 16 | g << 8 | b);
      px[std::size_t(y * kIconSize + x)] = a << 24 | rgb;
    }
  }
  return px;
}

}  // namespace omb::host::tray

#include "host/video/tiles.h"

#include <algorithm>

namespace omb::video {

void mergeDirty(std::vector<std::uint8_t>& dirty, int cols, int rows, int w, int h,
                std::vector<dirtyRect>& out) {
  out.clear();
  if (cols <= 0 || rows <= 0 || dirty.size() < std::size_t(cols) * std::size_t(rows)) return;
  auto at = [&](int c, int r) -> std::uint8_t& { return dirty[std::size_t(r) * cols + c]; };
  for (int r = 0; r < rows; ++r) {
    int c = 0;
    while (c < cols) {
      if (!at(c, r)) {
        ++c;
        continue;
      }
      int e = c;
      while (e < cols && at(e, r)) at(e++, r) = 0;
      int b = r + 1;
      while (b < rows) {
        bool all = true;
        for (int k = c; k < e && all; ++k) all = at(k, b) != 0;
        if (!all) break;
        for (int k = c; k < e; ++k) at(k, b) = 0;
        ++b;
      }
      out.push_back({kTile * c, kTile * r, std::min(w, kTile * e), std::min(h, kTile * b)});
      c = e;
    }
  }
}

double flatness(const std::uint8_t* pixels, int stride, int x0, int y0, int x1, int y1) {
  long samples = 0, flat = 0;
  for (int y = y0; y < y1; y += 4) {
    const std::uint8_t* row = pixels + std::size_t(y) * std::size_t(stride) * 4;
    for (int x = x0 + 4; x < x1; x += 4) {
      const std::uint8_t* p = row + std::size_t(x) * 4;
      const std::uint8_t* q = p - 16;
      ++samples;
      if (p[0] == q[0] && p[1] == q[1] && p[2] == q[2]) ++flat;
    }
  }
  return samples ? double(flat) / double(samples) : 0.0;
}

}  // namespace omb::video

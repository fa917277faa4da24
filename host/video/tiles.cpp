/*
 * Works out which rectangles of a changed picture to send. mergeDirty joins flagged tiles,
 * changedBounds trims a rectangle to the differing pixels at the step exactAlignment allows, and
 * flatness helps choose the image format. The functions share no state.
 */
#include "host/video/tiles.h"

#include <algorithm>
#include <cstring>
#include <numeric>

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
      // Grows right first, then down while a whole row of that width is dirty. Clearing taken
      // flags keeps the rectangles from overlapping.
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

dirtyRect changedBounds(const std::uint8_t* cur, const std::uint8_t* prev, int w, int h, dirtyRect r, int align) {
  if (align < 1 || r.x0 >= r.x1 || r.y0 >= r.y1) return r;
  const std::size_t stride = std::size_t(w) * 4;
  // Starts as an empty box, so the first differing row is scanned from both edges.
  int minX = r.x1, maxX = r.x0 - 1, minY = r.y1, maxY = r.y0 - 1;
  const std::size_t from = std::size_t(r.x0) * 4, len = std::size_t(r.x1 - r.x0) * 4;
  for (int y = r.y0; y < r.y1; ++y) {
    const std::uint8_t* a = cur + std::size_t(y) * stride;
    const std::uint8_t* b = prev + std::size_t(y) * stride;
    if (std::memcmp(a + from, b + from, len) == 0) continue;
    auto same = [&](int x) { return std::memcmp(a + std::size_t(x) * 4, b + std::size_t(x) * 4, 4) == 0; };
    // Only the columns outside those already known to change are looked at.
    int x = r.x0;
    while (x < minX && same(x)) ++x;
    minX = std::min(minX, x);
    int e = r.x1 - 1;
    while (e > maxX && same(e)) --e;
    maxX = std::max(maxX, e);
    if (minY == r.y1) minY = y;
    maxY = y;
  }
  if (maxY < minY) return r;
  // Edges move outwards only: with align 4, changed columns 70 to 77 become 68 to 80, the right
  // edge exclusive.
  auto down = [&](int v) { return v - v % align; };
  auto up = [&](int v, int edge) { return std::min(edge, v % align ? v + align - v % align : v); };
  return {std::max(r.x0, down(minX)), std::max(r.y0, down(minY)), std::min(r.x1, up(maxX + 1, w)),
          std::min(r.y1, up(maxY + 1, h))};
}

int exactAlignment(int scale) {
  if (scale < 1 || scale > 100) scale = 100;
  // At 75 percent the step is 100 / 25 = 4; at 33 percent it would be 100, over the limit of 16,
  // and the 0 makes changedBounds keep the whole rectangle.
  int a = 100 / std::gcd(scale, 100);
  return a <= kTile / 4 ? a : 0;
}

double flatness(const std::uint8_t* pixels, int stride, int x0, int y0, int x1, int y1) {
  long samples = 0, flat = 0;
  for (int y = y0; y < y1; y += 4) {
    const std::uint8_t* row = pixels + std::size_t(y) * std::size_t(stride) * 4;
    // Starting at x0 + 4 keeps the compared pixel, 16 bytes back, inside the region.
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

/*
 * Resizes the shared picture buffer and copies blocks of rows into it. Both functions end a
 * successful change with touch(), so a painter can tell from generation that the picture is new.
 */
#include "viewer/decode/canvas.h"

#include <cstring>
#include <new>

namespace omb::viewer {

bool Canvas::ensure(int w, int h) {
  if (w < 1 || h < 1 || w > kMaxCanvasSide || h > kMaxCanvasSide) return false;
  if (w == width && h == height && hasPicture()) return true;
  std::size_t n = std::size_t(w) * std::size_t(h) * 4;
  try {
    std::vector<std::uint8_t> fresh(n, 0);
    pixels.swap(fresh);
  } catch (const std::bad_alloc&) {
    // Swapping with an empty temporary frees the old storage, which clear() would keep.
    std::vector<std::uint8_t>().swap(pixels);
    width = height = 0;
    touch();
    return false;
  }
  width = w;
  height = h;
  touch();
  return true;
}

bool Canvas::blitRows(int x, int y, int w, int h, const std::uint8_t* rows) {
  if (!hasPicture() || rows == nullptr || w <= 0 || h <= 0 || x < 0 || y < 0) return false;
  // Summed in 64 bits, since x + w can overflow int.
  if (std::int64_t(x) + w > width || std::int64_t(y) + h > height) return false;
  std::size_t rowBytes = std::size_t(w) * 4;
  for (int i = 0; i < h; ++i)
    std::memcpy(pixels.data() + std::size_t(y + i) * stride() + std::size_t(x) * 4,
                rows + std::size_t(i) * rowBytes, rowBytes);
  touch();
  return true;
}

}  // namespace omb::viewer

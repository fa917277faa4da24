/*
 * Turns a rectangle of a BGRX picture into packed RGBA, either by plain copy or by averaging the
 * block of source pixels behind each output pixel. The caller's buffer holds the result, so a
 * later call with it overwrites the picture.
 */
#include "host/video/crop_scale.h"

namespace omb::video {

std::optional<RgbaPicture> cropScaleBuf(const std::uint8_t* src, int stride, int x0, int y0, int x1,
                                        int y1, int scale, std::vector<std::uint8_t>& buf) {
  int w = x1 - x0, h = y1 - y0;
  if (w <= 0 || h <= 0 || !src) return std::nullopt;
  // Larger than the source would only stretch the copy; limit to 100.
  if (scale < 1 || scale > 100) scale = 100;
  int dw = scaledDim(w, scale), dh = scaledDim(h, scale);
  std::size_t need = std::size_t(dw) * std::size_t(dh) * 4;
  // The buffer doesn't shrink; use the returned size, not the buffer's.
  if (buf.size() < need) buf.resize(need);
  std::uint8_t* out = buf.data();
  const std::size_t sstride = std::size_t(stride) * 4;

  if (scale >= 100 || (dw == w && dh == h)) {
    for (int i = 0; i < h; ++i) {
      const std::uint8_t* s = src + std::size_t(y0 + i) * sstride + std::size_t(x0) * 4;
      std::uint8_t* d = out + std::size_t(i) * std::size_t(dw) * 4;
      for (int j = 0; j < w; ++j, s += 4, d += 4) {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = 255;
      }
    }
    return RgbaPicture{out, dw, dh};
  }

  double sx = double(w) / dw, sy = double(h) / dh;
  for (int i = 0; i < dh; ++i) {
    // Blocks may differ in size: 5 rows at 50 percent give 2, covering rows 0–1 and 2–4.
    int ys = y0 + int(i * sy), ye = y0 + int((i + 1) * sy);
    // Guarantees a row to average, while the next check keeps it inside the region.
    if (ye <= ys) ye = ys + 1;
    if (ye > y1) ye = y1;
    std::uint8_t* d = out + std::size_t(i) * std::size_t(dw) * 4;
    for (int j = 0; j < dw; ++j, d += 4) {
      int xs = x0 + int(j * sx), xe = x0 + int((j + 1) * sx);
      if (xe <= xs) xe = xs + 1;
      if (xe > x1) xe = x1;
      std::uint32_t r = 0, g = 0, b = 0, n = 0;
      for (int y = ys; y < ye; ++y) {
        const std::uint8_t* s = src + std::size_t(y) * sstride + std::size_t(xs) * 4;
        for (int x = xs; x < xe; ++x, s += 4) {
          // Source order is blue, green, red; the sums are written back as red, green, blue.
          b += s[0];
          g += s[1];
          r += s[2];
          ++n;
        }
      }
      // Avoids dividing by zero for an empty block.
      if (n == 0) n = 1;
      d[0] = std::uint8_t(r / n);
      d[1] = std::uint8_t(g / n);
      d[2] = std::uint8_t(b / n);
      d[3] = 255;
    }
  }
  return RgbaPicture{out, dw, dh};
}

}  // namespace omb::video

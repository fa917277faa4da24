#pragma once
// Crops a region of a grabbed BGRX picture and scales it into an RGBA picture
// for the encoders.
#include <cstdint>
#include <optional>
#include <vector>

namespace omb::video {

struct RgbaPicture {
  const std::uint8_t* pixels = nullptr;  // stride w × 4
  int w = 0, h = 0;
};

// Region (x0, y0)–(x1, y1), x1 and y1 exclusive, of `src` whose stride is
// `stride` pixels. scale is a percentage; below 1 counts as 100 and above 100
// is limited to 100. The output lives in `buf`, which is grown when too small
// and otherwise reused. Nothing for an empty region.
std::optional<RgbaPicture> cropScaleBuf(const std::uint8_t* src, int stride, int x0, int y0, int x1,
                                        int y1, int scale, std::vector<std::uint8_t>& buf);

// Output size of a region of w × h at `scale` (same rules as above).
inline int scaledDim(int v, int scale) {
  if (scale < 1 || scale > 100) scale = 100;
  int d = v * scale / 100;
  return d < 1 ? 1 : d;
}

}  // namespace omb::video

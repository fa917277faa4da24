#pragma once
// The 64 × 64 tile grid of the JPEG stream: merging dirty tiles into
// rectangles and measuring how flat (PNG-friendly) a region is.
#include <cstdint>
#include <vector>

namespace omb::video {

inline constexpr int kTile = 64;

// Desktop pixels, x1 and y1 exclusive.
struct dirtyRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool operator==(const dirtyRect&) const = default;
};

// Merges dirty tiles (cols × rows flags, row-major; taken tiles are cleared)
// into rectangles clipped to w × h. Reuses `out`'s storage.
void mergeDirty(std::vector<std::uint8_t>& dirty, int cols, int rows, int w, int h,
                std::vector<dirtyRect>& out);

// The part of `r` where `cur` differs from `prev` (both w pixels of 4 bytes
// per row), with its edges on multiples of `align` (or the picture's edge,
// w × h) so that a scaled picture places it without rounding. `r` itself
// when nothing differs.
dirtyRect changedBounds(const std::uint8_t* cur, const std::uint8_t* prev, int w, int h, dirtyRect r, int align);

// The alignment that keeps positions exact at `scale` percent (multiples of
// 100 / gcd(scale, 100)); 0 when that is coarser than a tile's quarter.
int exactAlignment(int scale);

// Share of sampled pixels equal to the pixel four columns to their left;
// every fourth row and column of the region. 0 when nothing was sampled.
double flatness(const std::uint8_t* pixels, int stride, int x0, int y0, int x1, int y1);

}  // namespace omb::video

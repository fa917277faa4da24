#pragma once
// The picture the capture tests put on the screen: every pixel's blue, green
// and red follow from its desktop position and a salt, so any grabbed pixel
// can be checked on its own and a redraw with another salt is told apart.
#include <cstdint>

namespace omb::video::test {

// Channel `c` (0 blue, 1 green, 2 red) of the pixel at desktop (x, y).
inline std::uint8_t pat(int x, int y, int c, int salt) {
  switch (c) {
    case 0: return std::uint8_t((x / 3 + salt) & 0xFF);
    case 1: return std::uint8_t((y / 2 + salt * 3) & 0xFF);
    default: return std::uint8_t(((x + y) / 5 + 40) & 0xFF);
  }
}

}  // namespace omb::video::test

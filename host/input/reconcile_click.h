#pragma once
// Pixel positions from the viewer checked against its relative position.
#include <cstdint>

namespace omb::host {

struct ReconciledClick {
  std::int64_t px = 0;
  std::int64_t py = 0;
  bool corrected = false;
};

// The pixel position the viewer sent (`px`, `py`) unless it is more than 3
// pixels away from where the relative position (`x`, `y`, 0..1) lands on a
// `w`×`h` capture; then the latter. The host's own capture size wins over the
// viewer's pixel arithmetic. Non-finite inputs never correct.
ReconciledClick reconcileClick(int w, int h, double px, double py, double x, double y);

}  // namespace omb::host

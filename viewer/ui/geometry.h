#pragma once
// Window geometry in device-independent pixels: Qt gives 96-dpi units, so
// S(v) rounds the design sizes; a real dpi scales them for tests and other
// bindings.
#include <algorithm>

namespace omb::viewer {

// Left and top are inside, right and bottom outside.
struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;

  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool empty() const { return left >= right || top >= bottom; }
  bool contains(int x, int y) const { return !empty() && x >= left && x < right && y >= top && y < bottom; }
  Rect shrunk(int d) const { return {left + d, top + d, right - d, bottom - d}; }
  bool operator==(const Rect&) const = default;
};

struct Scale {
  int dpi = 96;
  // Each size rounded on its own, so S(a) + S(b) may differ from S(a + b).
  int S(double v) const { return static_cast<int>(v * dpi / 96.0 + 0.5); }
  // Stroke multiplier of the cursor arrow.
  int k() const { return std::max(1, static_cast<int>(dpi / 96.0 + 0.5)); }
};

// The largest rectangle of the picture's aspect ratio inside `r`, centred;
// `r` itself when the picture or the rectangle is empty.
Rect fitRect(const Rect& r, int w, int h);

}  // namespace omb::viewer

/*
 * Computes row rectangles, finds the button under a point and places the panel. Rows and hit tests
 * use 96-DPI units, so a mouse position must be converted back before it reaches `regionAt`.
 */
#include "host/tray/panel_layout.h"

#include <algorithm>
#include <cmath>

namespace omb::host::tray {

Rect infoLabelRect(int row) {
  int t = layout::infoTop + row * layout::infoStep;
  return {layout::infoLabelL, t, layout::infoLabelR, t + layout::infoRowH};
}

Rect infoValueRect(int row) {
  int t = layout::infoTop + row * layout::infoStep;
  return {layout::infoValueL, t, layout::infoValueR, t + layout::infoRowH};
}

Rect logLineRect(int i) { return {28, 310 + 18 * i, 456, 326 + 18 * i}; }

const std::array<Rect, 5>& regions() {
  // The order must match `Region`, because `regionAt` returns the index plus one.
  static const std::array<Rect, 5> r{layout::hideButton, layout::closeButton, layout::copyButton,
                                     layout::folderButton, layout::quitButton};
  return r;
}

int regionAt(int x, int y) {
  const auto& r = regions();
  for (std::size_t i = 0; i < r.size(); i++)
    if (r[i].contains(x, y)) return int(i) + 1;
  return kNone;
}

int effectiveDpi(int dpi) { return dpi < 72 || dpi > 480 ? 96 : dpi; }

// Halves round away from zero: 15 at 144 DPI is 22.5 and becomes 23.
int scaled(int v, int dpi) { return int(std::lround(double(v) * effectiveDpi(dpi) / 96.0)); }

// Edges are scaled rather than sizes, so rectangles that share an edge still meet after rounding.
Rect scaled(const Rect& r, int dpi) { return {scaled(r.l, dpi), scaled(r.t, dpi), scaled(r.r, dpi), scaled(r.b, dpi)}; }

int fontPx(int size, int dpi) { return scaled(size, dpi); }

Point panelPosition(const Rect& workArea, int w, int h) {
  constexpr int kMargin = 20;
  // If the panel is larger than the work area, its top-left corner stays visible.
  return {std::max(workArea.l, workArea.r - w - kMargin), std::max(workArea.t, workArea.b - h - kMargin)};
}

}  // namespace omb::host::tray

#include "host/input/reconcile_click.h"

#include <cmath>
#include <cstdlib>

#include "common/message.h"

namespace omb::host {

ReconciledClick reconcileClick(int w, int h, double px, double py, double x, double y) {
  ReconciledClick r{truncNumber(px), truncNumber(py), false};
  if (w < 2 || h < 2) return r;
  if (!std::isfinite(x) || !std::isfinite(y)) return r;
  std::int64_t ex = truncNumber(x * double(w - 1) + 0.5);
  std::int64_t ey = truncNumber(y * double(h - 1) + 0.5);
  // Differences computed in double: the int64 values may be at their limits.
  if (std::fabs(double(r.px) - double(ex)) <= 3 && std::fabs(double(r.py) - double(ey)) <= 3) return r;
  return {ex, ey, true};
}

}  // namespace omb::host

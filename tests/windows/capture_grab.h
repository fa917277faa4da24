#pragma once
// Grabs of the capturer while a pattern window is on the screen.
#include <optional>

#include "host/video/capturer.h"
#include "tests/windows/pattern_window.h"

namespace omb::test {

// Grabs until the window's pattern shows (it may still be painting); the last grab.
inline std::optional<video::Frame> grabShowing(video::Capturer& cap, const PatternWindow& win) {
  std::optional<video::Frame> f;
  pumpUntil([&] {
    f = cap.Grab();
    return f && win.shownIn(f->pixels, f->w, f->h);
  });
  return f;
}

}  // namespace omb::test

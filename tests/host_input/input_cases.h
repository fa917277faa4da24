#pragma once
// Cases the real-system input tests share (X11 under Xvfb, Windows under
// Wine): "mouse" moves with where the pointer must land on a w × h screen,
// and a string typed key by key.
#include <string>
#include <vector>

#include "common/message.h"

namespace omb::test {

struct MoveCase {
  Json msg;
  int x, y;
};

// Where a position relative to the picture lands: v × (n − 1), rounded.
inline int relativePixel(double v, int n) { return int(v * double(n - 1) + 0.5); }

inline std::vector<MoveCase> moveCases(int w, int h) {
  return {
      {Json{{"act", "move"}, {"px", 100}, {"py", 50}}, 100, 50},
      {Json{{"act", "move"}, {"px", w - 1}, {"py", h - 1}}, w - 1, h - 1},
      {Json{{"act", "move"}, {"px", -5}, {"py", 3}}, 0, 3},
      // Clamped, then the system keeps the pointer on the screen.
      {Json{{"act", "move"}, {"px", 20000}, {"py", 1e300}}, w - 1, h - 1},
      // Pixels that disagree with the relative position: the host's own size wins.
      {Json{{"act", "move"}, {"px", 100}, {"py", 50}, {"x", 0.5}, {"y", 0.5}}, relativePixel(0.5, w),
       relativePixel(0.5, h)},
      {Json{{"act", "move"}, {"x", 0.25}, {"y", 0.75}}, relativePixel(0.25, w), relativePixel(0.75, h)},
      {Json{{"act", "move"}, {"x", 1.0}, {"y", 0.0}}, w - 1, 0},
  };
}

struct TypedKey {
  const char* code;
  bool shift;
};

// Typed one key at a time (Shift pressed around the shifted ones), on a US layout.
inline const std::vector<TypedKey>& typedKeys() {
  static const std::vector<TypedKey> keys = {{"KeyH", true},   {"KeyI", false},  {"Comma", false},
                                             {"Space", false}, {"Digit1", false}, {"Digit1", true},
                                             {"Minus", false}, {"Slash", false},  {"BracketLeft", false},
                                             {"Quote", false}};
  return keys;
}
inline const std::string kTypedText = "Hi, 1!-/['";

}  // namespace omb::test

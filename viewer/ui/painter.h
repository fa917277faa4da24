#pragma once
// Drawing primitives of the window over a Qt painter (kept out of this
// header). Sizes are design units at 96 dpi; fonts are cached per
// (size, bold, mono) for the process.
#include <cstdint>
#include <string_view>

#include "viewer/ui/geometry.h"

class QPainter;

namespace omb::viewer {

struct Color {
  std::uint8_t r = 0, g = 0, b = 0;
};

namespace palette {
inline constexpr Color background{0x0B, 0x11, 0x1A};
inline constexpr Color panel{0x15, 0x1E, 0x2B};
inline constexpr Color field{0x1A, 0x25, 0x34};
inline constexpr Color border{0x25, 0x33, 0x45};
inline constexpr Color text{0xE6, 0xED, 0xF7};
inline constexpr Color muted{0x8D, 0xA0, 0xB8};
inline constexpr Color dim{0x5E, 0x77, 0x90};
inline constexpr Color accent{0x3B, 0x8B, 0xFF};
inline constexpr Color accentHover{0x5A, 0x9C, 0xFF};
inline constexpr Color danger{0xEF, 0x44, 0x44};
inline constexpr Color warning{0xF5, 0xA5, 0x24};
inline constexpr Color button{0x1B, 0x27, 0x36};
inline constexpr Color buttonHover{0x27, 0x38, 0x4C};
inline constexpr Color settingsBackdrop{0x05, 0x08, 0x0C};
inline constexpr Color noticeFill{0x2A, 0x22, 0x10};
inline constexpr Color noticeBorder{0x6B, 0x52, 0x1A};
inline constexpr Color lostBackdrop{0x08, 0x0C, 0x12};
inline constexpr Color white{0xFF, 0xFF, 0xFF};
inline constexpr Color black{0, 0, 0};
}  // namespace palette

enum Align { kLeft = 0, kCenter = 1, kRight = 2 };

class Painter {
 public:
  Painter(QPainter& qp, Scale s) : qp_(qp), s_(s) {}

  const Scale& scale() const { return s_; }
  void fill(const Rect& r, Color c);
  void round(const Rect& r, int radius, Color c);
  void card(const Rect& r, int radius, Color fillColor, Color borderColor);
  // One line, vertically centred, ellipsis when too long.
  void text(std::string_view s, const Rect& r, int size, bool bold, bool mono, Color c, int align);
  int measureText(std::string_view s, int size, bool mono) const;
  void cursor(int x, int y);
  // Smooth stretch of a BGRA picture into `dst`.
  void picture(const std::uint8_t* bgra, int w, int h, const Rect& dst);

 private:
  QPainter& qp_;
  Scale s_;
};

}  // namespace omb::viewer

#pragma once
// Where everything sits on the panel, at 96 DPI; `scaled` turns a length
// into pixels for the screen's DPI.
#include <array>
#include <optional>

namespace omb::host::tray {

struct Rect {
  int l = 0, t = 0, r = 0, b = 0;
  int width() const { return r - l; }
  int height() const { return b - t; }
  bool contains(int x, int y) const { return x >= l && x < r && y >= t && y < b; }
  bool operator==(const Rect&) const = default;
};

inline constexpr int kPanelW = 480, kPanelH = 448;

namespace layout {
inline constexpr Rect icon{18, 13, 40, 35};
inline constexpr Rect title{50, 13, 220, 37};
inline constexpr Rect version{290, 13, 394, 37};
inline constexpr Rect hideButton{406, 9, 434, 37};
inline constexpr Rect closeButton{438, 9, 466, 37};
inline constexpr Rect statusCard{16, 54, 464, 196};
inline constexpr int statusDotX = 34, statusDotY = 76, statusDotR = 5;
inline constexpr Rect statusText{48, 64, 320, 88};
inline constexpr Rect screenSize{290, 64, 446, 88};
inline constexpr Rect codeLabel{32, 96, 120, 112};
inline constexpr Rect code{32, 110, 370, 152};
inline constexpr Rect copyHint{310, 112, 446, 130};
inline constexpr Rect viewerLine{32, 158, 446, 176};
inline constexpr Rect closeHint{32, 178, 446, 192};
inline constexpr int infoTop = 208, infoStep = 24, infoRowH = 20;
inline constexpr int infoLabelL = 20, infoLabelR = 76, infoValueL = 78, infoValueR = 460;
inline constexpr Rect logCard{16, 288, 464, 386};
inline constexpr Rect logTitle{28, 294, 160, 310};
inline constexpr Rect copyButton{16, 398, 156, 432};
inline constexpr Rect folderButton{164, 398, 264, 432};
inline constexpr Rect quitButton{352, 398, 464, 432};
inline constexpr int statusCardRadius = 12, logCardRadius = 10, buttonRadius = 8, titleButtonRadius = 7;
}  // namespace layout

// Rows of the info block and of the log card.
Rect infoLabelRect(int row);
Rect infoValueRect(int row);
Rect logLineRect(int i);

// Clickable regions: 1 hide, 2 close, 3 copy code, 4 open folder, 5 quit.
enum Region { kNone = 0, kHide = 1, kClose = 2, kCopy = 3, kFolder = 4, kQuit = 5 };
const std::array<Rect, 5>& regions();
// The region under a point given in 96-DPI coordinates.
int regionAt(int x, int y);

// The screen's DPI, with values outside 72..480 counted as 96.
int effectiveDpi(int dpi);
// A 96-DPI length in pixels, rounded to the nearest.
int scaled(int v, int dpi);
Rect scaled(const Rect& r, int dpi);
// Pixel height of a font of `size` (the font height rule).
int fontPx(int size, int dpi);

// The panel's top-left corner: bottom right of the work area with a margin
// of 20, never left of or above it.
struct Point {
  int x = 0, y = 0;
  bool operator==(const Point&) const = default;
};
Point panelPosition(const Rect& workArea, int w, int h);

}  // namespace omb::host::tray

/*
 * Computes where everything in the window goes, as pure functions of scale and size that keep no
 * state. Design sizes go through Scale::S one by one, and later rectangles are often derived from
 * earlier ones, so the order of assignments matters. The bar heights 46 and 26 appear both in the
 * bars' own layouts and in videoRect, and must be changed together.
 */
#include "viewer/ui/layout.h"

namespace omb::viewer {

Rect fitRect(const Rect& r, int w, int h) {
  if (w < 1 || h < 1 || r.empty()) return r;
  // The tighter side sets the scale: a 1600 by 900 picture in 800 by 600 gets min(0.5, 0.67) =
  // 0.5, so 800 by 450 with 75 pixels above and below. Truncating the sizes keeps the result
  // inside r.
  double scale = std::min(static_cast<double>(r.width()) / w, static_cast<double>(r.height()) / h);
  int fw = static_cast<int>(w * scale);
  int fh = static_cast<int>(h * scale);
  int x = r.left + (r.width() - fw) / 2;
  int y = r.top + (r.height() - fh) / 2;
  return {x, y, x + fw, y + fh};
}

// A window smaller than the box gives negative offsets, so both sides are cut alike: width 400 for
// a box of 520 starts at -60.
static Rect centred(int W, int H, int w, int h) {
  int left = (W - w) / 2, top = (H - h) / 2;
  return {left, top, left + w, top + h};
}

ConnectLayout connectLayout(const Scale& s, int W, int H) {
  ConnectLayout c;
  c.card = centred(W, H, s.S(520), s.S(330));
  const Rect& k = c.card;
  int d = s.S(32);
  // Title and subtitle stand above the card and the hint below it. In a 1280 by 720 window at 96
  // dpi the card's top is 195 and the title starts at 117.
  c.title = {k.left, k.top - s.S(78), k.right, k.top - s.S(44)};
  c.subtitle = {k.left, k.top - s.S(44), k.right, k.top - s.S(24)};
  c.box = {k.left + d, k.top + s.S(112), k.right - d, k.top + s.S(170)};
  c.label = {c.box.left, c.box.top - s.S(24), c.box.right, c.box.top - s.S(4)};
  c.code = {c.box.left + s.S(18), c.box.top, c.box.right - s.S(12), c.box.bottom};
  c.placeholder = {c.box.left + s.S(18), c.box.top, c.box.right, c.box.bottom};
  c.button = {k.left + d, k.top + s.S(190), k.right - d, k.top + s.S(234)};
  c.status = {k.left + s.S(32), c.button.bottom + s.S(10), k.right - s.S(32), c.button.bottom + s.S(30)};
  c.settings = {k.right - d - s.S(52), k.bottom - s.S(38), k.right - d, k.bottom - s.S(18)};
  // Ends 8 short of the settings link, which therefore has to be placed first.
  c.server = {k.left + s.S(32), k.bottom - s.S(38), c.settings.left - s.S(8), k.bottom - s.S(18)};
  c.hint = {k.left, k.bottom + s.S(12), k.right, k.bottom + s.S(32)};
  return c;
}

SettingsLayout settingsLayout(const Scale& s, int W, int H) {
  SettingsLayout p;
  p.card = centred(W, H, s.S(560), s.S(250));
  const Rect& k = p.card;
  int d = s.S(28);
  int e = k.right - d;
  p.heading = {k.left + d, k.top + s.S(18), k.right - d, k.top + s.S(42)};
  p.help = {k.left + d, k.top + s.S(44), k.right - d, k.top + s.S(64)};
  p.field = {k.left + d, k.top + s.S(86), e, k.top + s.S(128)};
  p.text = {p.field.left + s.S(14), p.field.top, p.field.right - s.S(10), p.field.bottom};
  p.clipRow = {k.left + d, k.top + s.S(140), e, k.top + s.S(166)};
  // An 18-pixel box, 4 below the top of a 26-pixel row, is centred in it.
  p.clipBox = {p.clipRow.left, p.clipRow.top + s.S(4), p.clipRow.left + s.S(18), p.clipRow.top + s.S(22)};
  p.clipLabel = {p.clipBox.right + s.S(10), p.clipRow.top, e, p.clipRow.bottom};
  // Both buttons are measured back from the right edge e: save is 86 wide, then a gap of 10, then
  // cancel with 84.
  p.save = {e - s.S(180), k.bottom - s.S(52), e - s.S(94), k.bottom - s.S(20)};
  p.cancel = {e - s.S(84), k.bottom - s.S(52), e, k.bottom - s.S(20)};
  return p;
}

ToolbarLayout toolbarLayout(const Scale& s, int W) {
  ToolbarLayout t;
  int h = s.S(46), bh = s.S(30), top = (h - bh) / 2;
  t.bar = {0, 0, W, h};
  t.line = {0, h - 1, W, h};
  auto button = [&](int left, int width) { return Rect{left, top, left + width, top + bh}; };
  t.disconnect = button(s.S(8), s.S(72));
  t.fullscreen = button(s.S(8) + s.S(72) + s.S(6), s.S(72));
  // From here each button is placed from its right-hand neighbour, so the order must stay. With W
  // = 1000 at 96 dpi the left edges are 920, 850, 760 and 710.
  t.quality = button(W - s.S(8) - s.S(72), s.S(72));
  t.remoteFiles = button(t.quality.left - s.S(6) - s.S(64), s.S(64));
  t.sendFile = button(t.remoteFiles.left - s.S(6) - s.S(84), s.S(84));
  t.sound = button(t.sendFile.left - s.S(6) - s.S(44), s.S(44));
  // The host name gets the space between the two button groups. At 96 dpi a window narrower than
  // 530 leaves the rectangle empty instead of inverted.
  if (W - s.S(360) >= s.S(170)) t.host = {s.S(170), 0, W - s.S(360), h};
  return t;
}

StatusLayout statusLayout(const Scale& s, int W, int H) {
  StatusLayout b;
  int top = H - s.S(26);
  b.bar = {0, top, W, H};
  b.line = {0, top, W, top + 1};
  b.left = {s.S(10), top, W - s.S(140), H};
  b.right = {W - s.S(230), top, W - s.S(10), H};
  return b;
}

// Centred in the given video area rather than the window, and not clipped to it.
LostLayout lostLayout(const Scale& s, const Rect& v) {
  LostLayout l;
  int w = s.S(440), h = s.S(140);
  int left = v.left + (v.width() - w) / 2, top = v.top + (v.height() - h) / 2;
  l.card = {left, top, left + w, top + h};
  l.title = {left, top + s.S(20), left + w, top + s.S(48)};
  l.reason = {left + s.S(20), top + s.S(54), left + w - s.S(20), top + s.S(76)};
  l.button = {left + s.S(140), top + s.S(92), left + w - s.S(140), top + s.S(126)};
  return l;
}

Rect noticeRect(const Scale& s, const Rect& v) {
  int left = v.left + s.S(12), top = v.top + s.S(12);
  return {left, top, left + s.S(420), top + s.S(30)};
}

// At 96 dpi a window 720 high leaves 46 to 694. Nothing is clamped: a window no higher than both
// bars gives an empty rectangle, which fitRect returns unchanged.
Rect videoRect(const Scale& s, int W, int H, bool remoteView, bool fullscreen) {
  if (!remoteView || fullscreen) return {0, 0, W, H};
  return {0, s.S(46), W, H - s.S(26)};
}

// The first point is the arrow's tip, exactly at x, y. Offsets grow in whole steps of k: 144 dpi
// gives k = 2 and an arrow 38 pixels high.
std::array<std::array<int, 2>, 7> cursorPolygon(const Scale& s, int x, int y) {
  int k = s.k();
  return {{{x, y},
           {x, y + 17 * k},
           {x + 4 * k, y + 13 * k},
           {x + 7 * k, y + 19 * k},
           {x + 10 * k, y + 17 * k},
           {x + 7 * k, y + 11 * k},
           {x + 12 * k, y + 11 * k}}};
}

}  // namespace omb::viewer

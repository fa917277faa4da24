/*
 * Works out the pixel rectangles of the remote file panel and the progress card, and finds which
 * control a point hits. browserLayout stacks the parts downward inside browserRect, and browserHit
 * reads that finished layout, so a click has to be tested against one built with the same size,
 * scale and clipGroup as the picture on screen. Nothing is kept between calls; a row hit changes
 * only the fileBrowser passed in.
 */
#include "viewer/files/panel_layout.h"

#include <algorithm>

namespace omb::viewer::files {

PxRect browserRect(int W, int H, const ScaleFn& s) { return {W - s(470), s(46), W, H - s(26)}; }

PanelLayout browserLayout(int W, int H, const ScaleFn& s, bool clipGroup) {
  PanelLayout l;
  PxRect p = browserRect(W, H, s);
  int m = s(10), g = s(6);
  l.panel = p;
  l.title = {p.left + m, p.top + m, p.left + s(120), p.top + m + s(22)};
  l.close = {p.right - s(30), p.top + m, p.right - m, p.top + m + s(22)};
  int y1 = p.top + m + s(28);
  l.pathField = {p.left + m, y1, p.right - m, y1 + s(26)};
  int y2 = y1 + s(32);
  // Four buttons and three gaps fill the width inside the margins: at scale 1, (470 - 20 - 18) / 4
  // = 108 pixels each.
  int bw = (p.width() - 2 * m - 3 * g) / 4;
  for (int i = 0; i < 4; ++i) {
    int x = p.left + m + (bw + g) * i;
    l.buttons[std::size_t(i)] = {x, y2, x + bw, y2 + s(26)};
  }
  int y3 = y2 + s(26) + s(8);
  if (clipGroup) {
    l.clipStrip = {p.left + m, y3, p.right - m, y3 + s(30)};
    l.clipButton = {p.right - m - s(84), y3 + s(3), p.right - m - s(4), y3 + s(27)};
    l.clipText = {p.left + m + s(10), y3, l.clipButton.left - s(8), y3 + s(30)};
    y3 += s(30) + s(6);
  }
  l.list = {p.left + m, y3, p.right - m, p.bottom - m};
  l.rowHeight = s(24);
  l.firstRowTop = y3 + s(4);
  // At scale 1 with H = 600 and no strip, (564 - 150 - 8) / 24 gives 16 whole rows.
  l.rowsShown = l.rowHeight > 0 ? (p.bottom - m - y3 - s(8)) / l.rowHeight : 0;
  return l;
}

PxRect PanelLayout::nameCell(int j, const ScaleFn& s) const {
  PxRect r = row(j);
  return {list.left + s(8) + 1, r.top, list.right - s(90) - 1, r.bottom};
}

PxRect PanelLayout::sizeCell(int j, const ScaleFn& s) const {
  PxRect r = row(j);
  return {list.right - s(88) - 1, r.top, list.right - s(8) - 1, r.bottom};
}

int clampScroll(int scroll, int items, int rows) {
  // The minimum comes first: 3 items in 16 rows give -13, which the next line lifts to 0.
  scroll = std::min(scroll, items - rows);
  return std::max(scroll, 0);
}

int browserHit(const PanelLayout& l, fileBrowser& br, int x, int y) {
  if (!l.panel.contains(x, y)) return kCtlNone;
  for (std::size_t i = 0; i < l.buttons.size(); ++i)
    if (l.buttons[i].contains(x, y)) return l.buttonIds[i];
  if (l.close.contains(x, y)) return kCtlClose;
  // Without the strip this rectangle is all zeros, so contains() is false everywhere.
  if (l.clipButton.contains(x, y)) return kCtlClipDownload;
  if (y >= l.firstRowTop && l.rowHeight > 0) {
    int u = (y - l.firstRowTop) / l.rowHeight;
    int idx = br.Scroll + u;
    // A cut-off row at the bottom is no hit, and blank space under the items leaves Sel as it was.
    if (u >= 0 && u < l.rowsShown && idx >= 0 && std::size_t(idx) < br.Items.size()) {
      br.Sel = idx;
      return kCtlRow;
    }
  }
  return kCtlNone;
}

CardLayout progressLayout(const PxRect& v, double percent, const ScaleFn& s) {
  CardLayout c;
  c.card = {v.left + s(12), v.bottom - s(74), v.left + s(12) + s(380), v.bottom - s(12)};
  c.text = {c.card.left + s(12), c.card.top + s(6), c.card.right - s(12), c.card.top + s(30)};
  c.track = {c.card.left + s(12), c.card.bottom - s(20), c.card.right - s(12), c.card.bottom - s(12)};
  // Rounded down: at scale 1 the track is 356 wide, so 50 percent fills 178.
  int w = int(percent * c.track.width() / 100);
  c.fill = {c.track.left, c.track.top, c.track.left + w, c.track.bottom};
  return c;
}

}  // namespace omb::viewer::files

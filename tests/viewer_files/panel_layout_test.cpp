/*
 * Checks the geometry of the file browser panel and the progress card, and the mapping from a
 * point to a control. The tests build a layout from a window size and a scale function, then pass
 * it with the browser state to the hit test, taking click points from the layout's own rectangles.
 * Layout and state must agree: the scroll position is clamped with the layout's row count before a
 * hit is tested.
 */
#include "viewer/files/panel_layout.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace omb::viewer::files {
namespace {

// Identity scale, so the expected numbers below are plain 96 dpi pixels.
const ScaleFn k96 = [](int v) { return v; };

TEST(PanelLayout, ButtonsAt96Dpi) {
  for (int W : {800, 1280, 1920}) {
    PanelLayout l = browserLayout(W, 900, k96);
    EXPECT_EQ(l.panel.width(), 470);
    for (auto& b : l.buttons) EXPECT_EQ(b.width(), 108) << W;
    for (int i = 1; i < 4; ++i)
      EXPECT_EQ(l.buttons[std::size_t(i)].left - l.buttons[std::size_t(i - 1)].right, 6);
    // Four buttons and three gaps: 4 * 108 + 3 * 6 = 450, which is the 470 panel less 10 on each
    // side.
    EXPECT_EQ(l.buttons[3].right - l.buttons[0].left, 450);
    EXPECT_EQ(l.buttons[0].left, l.panel.left + 10);
  }
}

TEST(PanelLayout, RowsAndHits) {
  PanelLayout l = browserLayout(1280, 800, k96);
  // list top = 46+10+28+32+26+8 = 150; rows = (774-10-150-8)/24 = 25
  EXPECT_EQ(l.list.top, 150);
  EXPECT_EQ(l.firstRowTop, 154);
  EXPECT_EQ(l.rowsShown, 25);
  fileBrowser br;
  for (int i = 0; i < 40; ++i) br.Items.push_back(browseItem{fmt::format("f{}", i)});
  // The furthest scroll is 40 - 25 = 15, so the last page stays full and 30 is cut back.
  br.Scroll = clampScroll(30, 40, l.rowsShown);
  EXPECT_EQ(br.Scroll, 15);
  // The point is 51 px below the first row, and 51 / 24 gives row 2. The hit also stores the
  // selection, scroll included: 15 + 2 = 17.
  EXPECT_EQ(browserHit(l, br, l.list.left + 5, 154 + 24 * 2 + 3), kCtlRow);
  EXPECT_EQ(br.Sel, 17);
  EXPECT_EQ(browserHit(l, br, l.buttons[2].left + 1, l.buttons[2].top + 1), kCtlUploadHere);
  EXPECT_EQ(browserHit(l, br, l.close.left + 1, l.close.top + 1), kCtlClose);
  EXPECT_EQ(browserHit(l, br, 10, 400), kCtlNone);  // outside the panel
  br.Items.resize(3);
  // A list that shrinks needs its scroll clamped again, or it would stay at 15, past all three
  // items.
  br.Scroll = clampScroll(br.Scroll, 3, l.rowsShown);
  EXPECT_EQ(br.Scroll, 0);
  EXPECT_EQ(browserHit(l, br, l.list.left + 5, 154 + 24 * 5), kCtlNone);  // past the items
  // A window too short for the list may give zero or a negative row count, so callers can't assume
  // at least one row.
  EXPECT_EQ(browserLayout(1280, 200, k96).rowsShown < 1, true);
}

// With clipboard files the strip takes room above the list, and its button
// is hit there instead of a row.
TEST(PanelLayout, ClipboardStripPushesTheListDown) {
  PanelLayout plain = browserLayout(1280, 800, k96);
  EXPECT_EQ(plain.clipButton.width(), 0);
  PanelLayout l = browserLayout(1280, 800, k96, true);
  EXPECT_EQ(l.clipStrip.top, plain.list.top);
  EXPECT_EQ(l.list.top, plain.list.top + 36);
  EXPECT_LT(l.rowsShown, plain.rowsShown);
  EXPECT_LT(l.clipText.right, l.clipButton.left);
  fileBrowser br;
  br.Items.push_back(browseItem{"f"});
  EXPECT_EQ(browserHit(l, br, l.clipButton.left + 1, l.clipButton.top + 1), kCtlClipDownload);
  EXPECT_EQ(browserHit(l, br, l.clipText.left + 1, l.clipText.top + 1), kCtlNone);
  EXPECT_EQ(browserHit(l, br, l.list.left + 5, l.firstRowTop + 3), kCtlRow);
  // Without the strip the same point lies on the first row, so a hit test needs the layout that
  // was built for the current clipboard state.
  EXPECT_EQ(browserHit(plain, br, l.clipButton.left + 1, l.clipButton.top + 1), kCtlRow);
}

TEST(PanelLayout, ProgressCard) {
  PxRect v{0, 46, 1000, 700};
  CardLayout c = progressLayout(v, 50, k96);
  EXPECT_EQ(c.card.width(), 380);
  // The card sits 12 px above the bottom of the view: 700 - 12 = 688.
  EXPECT_EQ(c.card.bottom, 688);
  EXPECT_EQ(c.fill.width(), c.track.width() / 2);
  // At 0 % the fill may have a negative width, not just zero.
  EXPECT_LE(progressLayout(v, 0, k96).fill.width(), 0);
  CardLayout big = progressLayout(v, 50, [](int x) { return x * 2; });
  EXPECT_EQ(big.card.width(), 760);
}

}  // namespace
}  // namespace omb::viewer::files

/*
 * Pins the geometry of the viewer's screens to exact pixels, with no window and no painting.
 * Rectangles are written left, top, right, bottom, and the expected values belong to fixed sizes,
 * so a changed margin shows up as a plain difference.
 */
#include <gtest/gtest.h>

#include "viewer/ui/layout.h"

namespace omb::viewer {
namespace {

TEST(FitRect, KeepsAspectAndCentres) {
  struct Case {
    Rect in;
    int w, h;
    Rect want;
  };
  // Second case: the area is 1100 × 648, and at full width the picture is 1100 × 1080 ÷ 1920 =
  // 618.75 high, kept as 618. The spare 30 px are halved, giving top 46 + 15 = 61 and bottom 61 +
  // 618 = 679.
  const Case cases[] = {
      {{0, 0, 960, 540}, 1920, 1080, {0, 0, 960, 540}},
      {{0, 46, 1100, 694}, 1920, 1080, {0, 61, 1100, 679}},  // letterboxed
      {{0, 0, 1000, 1000}, 500, 250, {0, 250, 1000, 750}},
      {{0, 0, 1000, 300}, 500, 250, {200, 0, 800, 300}},  // pillarboxed
      {{0, 0, 100, 100}, 0, 50, {0, 0, 100, 100}},        // no picture
      {{10, 10, 10, 50}, 640, 480, {10, 10, 10, 50}},     // empty rectangle
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fitRect(c.in, c.w, c.h), c.want) << c.w << "x" << c.h;
  }
}

TEST(Scale, RoundsEachSizeAlone) {
  Scale s{144};
  EXPECT_EQ(s.S(46), 69);
  EXPECT_EQ(s.S(0.5), 1);  // 0.75 + 0.5
  EXPECT_EQ(s.k(), 2);
  EXPECT_EQ(Scale{96}.S(1100), 1100);
  EXPECT_EQ(Scale{96}.k(), 1);
}

TEST(Layout, ConnectScreenFollowsTheCard) {
  ConnectLayout c = connectLayout(Scale{}, 1100, 720);
  // A 520 × 330 card in the middle: (1100 − 520) ÷ 2 = 290 and (720 − 330) ÷ 2 = 195.
  EXPECT_EQ(c.card, (Rect{290, 195, 810, 525}));
  EXPECT_EQ(c.box, (Rect{322, 307, 778, 365}));
  EXPECT_EQ(c.button, (Rect{322, 385, 778, 429}));
  EXPECT_EQ(c.settings, (Rect{726, 487, 778, 507}));
  EXPECT_EQ(c.server.right, 718);
  EXPECT_EQ(c.title, (Rect{290, 117, 810, 151}));
}

TEST(Layout, ToolbarRightAlignedButtonsAndHostLabel) {
  ToolbarLayout t = toolbarLayout(Scale{}, 1100);
  EXPECT_EQ(t.disconnect, (Rect{8, 8, 80, 38}));
  EXPECT_EQ(t.fullscreen, (Rect{86, 8, 158, 38}));
  EXPECT_EQ(t.quality, (Rect{1020, 8, 1092, 38}));
  EXPECT_EQ(t.remoteFiles, (Rect{950, 8, 1014, 38}));
  EXPECT_EQ(t.sendFile, (Rect{860, 8, 944, 38}));
  EXPECT_EQ(t.host, (Rect{170, 0, 740, 46}));
  // The label starts at 170 and ends 360 px before the window's right edge. At width 529 that end
  // would be 169, so nothing is left; at 531 it is one pixel wide.
  EXPECT_TRUE(toolbarLayout(Scale{}, 529).host.empty());
  EXPECT_FALSE(toolbarLayout(Scale{}, 531).host.empty());
}

TEST(Layout, VideoAreaAndCursor) {
  Scale s;
  // The bars take 46 px above and 26 px below (720 − 26 = 694); the other two cases get the whole
  // window.
  EXPECT_EQ(videoRect(s, 1100, 720, true, false), (Rect{0, 46, 1100, 694}));
  EXPECT_EQ(videoRect(s, 1100, 720, true, true), (Rect{0, 0, 1100, 720}));
  EXPECT_EQ(videoRect(s, 1100, 720, false, false), (Rect{0, 0, 1100, 720}));
  auto p = cursorPolygon(Scale{192}, 10, 20);
  EXPECT_EQ(p[3][0], 24);
  EXPECT_EQ(p[3][1], 58);
  LostLayout l = lostLayout(s, {0, 46, 1100, 694});
  EXPECT_EQ(l.card, (Rect{330, 300, 770, 440}));
  EXPECT_EQ(l.button, (Rect{470, 392, 630, 426}));
}

}  // namespace
}  // namespace omb::viewer

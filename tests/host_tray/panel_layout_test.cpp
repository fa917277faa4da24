// Panel geometry at the screen's DPI, the clickable regions, placement and
// the generated icon.
#include <gtest/gtest.h>

#include "host/tray/panel_layout.h"
#include "host/tray/tray_icon.h"

namespace omb::host::tray {
namespace {

TEST(PanelLayout, ScalesByDpi) {
  EXPECT_EQ(scaled(kPanelW, 144), 720);
  EXPECT_EQ(scaled(kPanelH, 144), 672);
  EXPECT_EQ(fontPx(25, 144), 38);  // 37.5 rounds up
  EXPECT_EQ(fontPx(25, 96), 25);
  EXPECT_EQ(scaled(layout::copyButton, 192), (Rect{32, 796, 312, 864}));
  struct Case {
    int dpi, effective;
  } cases[] = {{96, 96}, {72, 72}, {480, 480}, {71, 96}, {481, 96}, {0, 96}, {-5, 96}, {120, 120}};
  for (auto c : cases) EXPECT_EQ(effectiveDpi(c.dpi), c.effective) << c.dpi;
  EXPECT_EQ(scaled(kPanelW, 0), kPanelW);
}

TEST(PanelLayout, RegionsUnderThePointer) {
  struct Case {
    int x, y, region;
  } cases[] = {
      {406, 9, kHide},  {433, 36, kHide},   {434, 20, kNone},  {438, 9, kClose}, {465, 36, kClose},
      {16, 398, kCopy}, {155, 431, kCopy},  {156, 410, kNone}, {164, 398, kFolder}, {263, 431, kFolder},
      {300, 410, kNone}, {352, 398, kQuit}, {463, 431, kQuit}, {464, 431, kNone}, {100, 120, kNone},
      {-1, -1, kNone},
  };
  for (auto c : cases) EXPECT_EQ(regionAt(c.x, c.y), c.region) << c.x << "," << c.y;
  EXPECT_EQ(logLineRect(3), (Rect{28, 364, 456, 380}));
  EXPECT_EQ(infoValueRect(2), (Rect{78, 256, 460, 276}));
}

TEST(PanelLayout, PlacedAtTheBottomRightOfTheWorkArea) {
  EXPECT_EQ(panelPosition({0, 0, 1280, 720}, 480, 448), (Point{780, 252}));
  // A taskbar at the bottom shrinks the work area.
  EXPECT_EQ(panelPosition({0, 0, 1920, 1040}, 480, 448), (Point{1420, 572}));
  // A screen smaller than the panel: the corner stays inside.
  EXPECT_EQ(panelPosition({100, 50, 500, 400}, 480, 448), (Point{100, 50}));
}

TEST(TrayIcon, RoundedGradientSquareWithAMonitor) {
  auto px = trayIconArgb();
  ASSERT_EQ(px.size(), std::size_t(kIconSize * kIconSize));
  auto at = [&](int x, int y) { return px[std::size_t(y * kIconSize + x)]; };
  // Corners outside the radius are transparent; edges midway are opaque.
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(at(x, y) >> 24, 0u) << x << "," << y;
  EXPECT_EQ(at(16, 0) >> 24, 255u);
  EXPECT_EQ(at(0, 16) >> 24, 255u);
  // The anti-aliased rim is partly covered.
  std::uint32_t rim = at(1, 2) >> 24;
  EXPECT_GT(rim, 0u);
  EXPECT_LT(rim, 255u);
  EXPECT_EQ(at(16, 0) & 0xFFFFFF, 0x3B8BFFu);
  EXPECT_EQ(at(16, 31) & 0xFFFFFF, 0x1B5FD0u);
  // Outline, stand and base in white; the screen inside is blue.
  for (auto [x, y] : {std::pair{8, 9}, {23, 19}, {9, 14}, {14, 20}, {17, 21}, {10, 22}, {21, 23}})
    EXPECT_EQ(at(x, y), 0xFFFFFFFFu) << x << "," << y;
  for (auto [x, y] : {std::pair{15, 14}, {10, 11}, {13, 20}, {9, 22}}) EXPECT_NE(at(x, y) & 0xFFFFFF, 0xFFFFFFu) << x << "," << y;
}

}  // namespace
}  // namespace omb::host::tray

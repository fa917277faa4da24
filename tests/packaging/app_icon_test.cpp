// The installed application icons are the tray's figure at every size.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <QImage>

#include "host/tray/tray_icon.h"

namespace {

TEST(Package, AppIconAtEverySizeIsTheTrayFigure) {
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    QImage img(QString(OMB_ICON_DIR) + "/" + QString::number(size) + "/ombervale.png");
    ASSERT_FALSE(img.isNull()) << size;
    EXPECT_EQ(img.width(), size);
    EXPECT_EQ(img.height(), size);
    // Transparent corners, a white monitor in the middle, blue around it.
    EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0) << size;
    QRgb frame = img.pixel(size / 2, size * 10 / 32);  // the monitor's top edge, blended at small sizes
    EXPECT_GT(qRed(frame), 140) << size;
    QRgb inside = img.pixel(size / 2, size * 14 / 32);
    EXPECT_GT(qBlue(inside), 200) << size;
    EXPECT_LT(qRed(inside), 100) << size;
  }
  // At 32 px it is the tray's own icon, give or take anti-aliasing.
  QImage png = QImage(QString(OMB_ICON_DIR) + "/32/ombervale.png").convertToFormat(QImage::Format_ARGB32);
  auto tray = omb::host::tray::trayIconArgb();
  int off = 0;
  for (int y = 0; y < 32; y++)
    for (int x = 0; x < 32; x++) {
      QRgb a = png.pixel(x, y), b = tray[std::size_t(y * 32 + x)];
      if (qAlpha(b) == 255 && qAlpha(a) == 255 &&
          (std::abs(qRed(a) - qRed(b)) > 24 || std::abs(qGreen(a) - qGreen(b)) > 24 || std::abs(qBlue(a) - qBlue(b)) > 24))
        off++;
    }
  EXPECT_LE(off, 8) << "pixels that differ from the tray icon";

  std::ifstream desktop(OMB_DESKTOP_FILE);
  std::string text{std::istreambuf_iterator<char>(desktop), {}};
  EXPECT_NE(text.find("\nIcon=ombervale\n"), std::string::npos) << text;
}

}  // namespace

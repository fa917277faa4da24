// Draws the application icon (a blue rounded square with a white monitor,
// the same figure as icons/ombervale.svg on its 32-unit grid) as a PNG of
// the given size: icon_png <size> <out.png>.
#include <cstdio>
#include <cstdlib>

#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: icon_png <size> <out.png>\n");
    return 2;
  }
  int size = std::atoi(argv[1]);
  if (size < 8 || size > 1024) return 2;
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 32.0, size / 32.0);
  QLinearGradient g(0, 0, 0, 32);
  g.setColorAt(0, QColor(0x3B, 0x8B, 0xFF));
  g.setColorAt(1, QColor(0x1B, 0x5F, 0xD0));
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  p.drawRoundedRect(QRectF(0, 0, 32, 32), 7, 7);
  QPainterPath monitor;
  monitor.setFillRule(Qt::OddEvenFill);
  monitor.addRect(8, 9, 16, 11);
  monitor.addRect(10, 11, 12, 7);
  p.setBrush(Qt::white);
  p.drawPath(monitor);
  p.drawRect(QRectF(14, 20, 4, 2));
  p.drawRect(QRectF(10, 22, 12, 2));
  p.end();
  return img.save(QString::fromLocal8Bit(argv[2]), "PNG") ? 0 : 1;
}

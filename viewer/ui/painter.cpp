/*
 * Draws the window's shapes, text and pictures through a borrowed QPainter. Methods that change
 * pen, brush, font or render hints save the painter's state and restore it, so calls do not affect
 * each other. Empty rectangles are skipped, and radii and font sizes pass through the Scale while
 * rectangles are taken as given.
 */
#include "viewer/ui/painter.h"

#include <map>
#include <tuple>

#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygon>
#include <QString>

#include "viewer/ui/layout.h"

namespace omb::viewer {
namespace {

QColor qc(Color c) { return QColor(c.r, c.g, c.b); }
QRect qr(const Rect& r) { return QRect(r.left, r.top, r.width(), r.height()); }

// The faces named by the design are Windows fonts; the lists fall back to
// what a Linux desktop has for Chinese text and code.
const QFont& font(const Scale& s, int size, bool bold, bool mono) {
  // The cache has no lock, so text must be drawn and measured on one thread. Map nodes do not
  // move, so returned references stay valid as fonts are added.
  static std::map<std::tuple<int, int, bool, bool>, QFont> cache;
  auto key = std::make_tuple(s.dpi, size, bold, mono);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  QFont f;
  if (mono) {
    f.setFamilies({"Consolas", "DejaVu Sans Mono", "Noto Sans Mono", "Liberation Mono", "Noto Sans Mono CJK SC",
                   "Noto Sans CJK SC"});
    f.setStyleHint(QFont::Monospace);
  } else {
    f.setFamilies({"Microsoft YaHei", "Noto Sans CJK SC", "Noto Sans SC", "WenQuanYi Micro Hei", "DejaVu Sans"});
    f.setStyleHint(QFont::SansSerif);
  }
  // Qt rejects a pixel size of 0 or less, hence the minimum of 1.
  f.setPixelSize(std::max(1, s.S(size)));
  f.setWeight(bold ? QFont::Bold : QFont::Normal);
  f.setStyleStrategy(QFont::PreferAntialias);
  return cache.emplace(key, f).first->second;
}

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

void Painter::fill(const Rect& r, Color c) {
  if (r.empty()) return;
  qp_.fillRect(qr(r), qc(c));
}

void Painter::round(const Rect& r, int radius, Color c) {
  if (r.empty()) return;
  qp_.save();
  qp_.setRenderHint(QPainter::Antialiasing, true);
  qp_.setPen(Qt::NoPen);
  qp_.setBrush(qc(c));
  double rad = s_.S(radius);
  qp_.drawRoundedRect(QRectF(r.left, r.top, r.width(), r.height()), rad, rad);
  qp_.restore();
}

// The border is the rim left visible when the fill covers the larger shape. The fill's radius is
// one unit smaller so the corners run parallel, for example 8 outside and 7 inside.
void Painter::card(const Rect& r, int radius, Color fillColor, Color borderColor) {
  round(r, radius, borderColor);
  round(r.shrunk(1), radius - 1, fillColor);
}

void Painter::text(std::string_view s, const Rect& r, int size, bool bold, bool mono, Color c, int align) {
  if (s.empty() || r.empty()) return;
  const QFont& f = font(s_, size, bold, mono);
  QFontMetrics fm(f);
  QString t = fm.elidedText(qs(s), Qt::ElideRight, r.width());
  int flags = Qt::AlignVCenter | Qt::TextSingleLine;
  flags |= align == kCenter ? Qt::AlignHCenter : align == kRight ? Qt::AlignRight : Qt::AlignLeft;
  qp_.save();
  qp_.setFont(f);
  qp_.setPen(qc(c));
  qp_.drawText(qr(r), flags, t);
  qp_.restore();
}

// Measures in the bold face, whatever weight the text is later drawn in.
int Painter::measureText(std::string_view s, int size, bool mono) const {
  if (s.empty()) return 0;
  return QFontMetrics(font(s_, size, true, mono)).horizontalAdvance(qs(s));
}

void Painter::cursor(int x, int y) {
  auto pts = cursorPolygon(s_, x, y);
  QPolygon poly;
  for (auto& p : pts) poly << QPoint(p[0], p[1]);
  qp_.save();
  qp_.setRenderHint(QPainter::Antialiasing, false);
  qp_.setPen(QPen(QColor(0x10, 0x10, 0x10), 1));
  qp_.setBrush(Qt::white);
  qp_.drawPolygon(poly);
  qp_.restore();
}

// The image wraps the caller's buffer without copying, so bgra must stay valid and unchanged until
// this returns. Rows are w * 4 bytes with no padding.
void Painter::picture(const std::uint8_t* bgra, int w, int h, const Rect& dst) {
  if (!bgra || w < 1 || h < 1 || dst.empty()) return;
  // RGB32 is B, G, R, X in memory on little-endian machines: the canvas as is.
  QImage img(bgra, w, h, w * 4, QImage::Format_RGB32);
  qp_.save();
  qp_.setRenderHint(QPainter::SmoothPixmapTransform, true);
  qp_.drawImage(qr(dst), img);
  qp_.restore();
}

}  // namespace omb::viewer

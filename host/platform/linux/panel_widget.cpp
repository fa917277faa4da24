/*
 * Draws the host's small status panel and turns mouse input on it into tray events. Painting takes
 * a new snapshot from the events object and lays it out in 96-dpi units, which Painter scales to
 * device pixels; mouse positions go the other way, from pixels back to layout units, to find the
 * region under the pointer. The hover region links the two halves: mouse handlers change it and
 * ask for a repaint, and painting picks the highlight from it.
 */
#include "host/platform/linux/panel_widget.h"

#include <map>
#include <tuple>

#include <QCloseEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QWindow>

#include "host/core/version.h"
#include "host/tray/panel_layout.h"
#include "host/tray/panel_texts.h"

namespace omb::host::linux_impl {
namespace t = omb::host::tray;

namespace {

QColor qc(t::Rgb c) { return QColor(c.r, c.g, c.b); }

QString qs(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Fonts by (size, bold, mono): a CJK face for the texts, a CJK monospace
// face for the code and the log lines.
const QFont& uiFont(int size, bool bold, bool mono, int dpi) {
  // References into a std::map survive later inserts, so callers may keep the returned font. There
  // is no lock, so painting has to stay on one thread.
  static std::map<std::tuple<int, bool, bool, int>, QFont> cache;
  auto key = std::make_tuple(size, bold, mono, dpi);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  QFont f;
  if (mono)
    f.setFamilies({"Noto Sans Mono CJK SC", "DejaVu Sans Mono", "Consolas", "Liberation Mono"});
  else
    f.setFamilies({"Noto Sans CJK SC", "Microsoft YaHei", "WenQuanYi Micro Hei", "DejaVu Sans"});
  f.setPixelSize(t::fontPx(size, dpi));
  f.setWeight(bold ? QFont::Bold : QFont::Normal);
  f.setHintingPreference(QFont::PreferFullHinting);
  return cache.emplace(key, f).first->second;
}

// Takes rectangles in layout units and scales them itself. Its calls leave their pen, brush and
// font set on the shared QPainter, so code that draws directly must set its own.
class Painter {
 public:
  Painter(QPainter& p, int dpi) : p_(p), dpi_(dpi) {}

  QRectF rect(const t::Rect& r) const {
    t::Rect s = t::scaled(r, dpi_);
    return QRectF(s.l, s.t, s.width(), s.height());
  }

  void fill(const t::Rect& r, t::Rgb c) { p_.fillRect(rect(r), qc(c)); }

  void card(const t::Rect& r, int radius, t::Rgb fillColour, const t::Rgb* border) {
    QRectF q = rect(r);
    double rad = t::scaled(radius, dpi_);
    if (border) {
      p_.setPen(QPen(qc(*border), 1));
      // A one-pixel pen is centred on the path, so the half-pixel inset puts it on whole pixels: a
      // left edge at 10 moves to 10.5 and the line covers 10 to 11.
      q.adjust(0.5, 0.5, -0.5, -0.5);
    } else {
      p_.setPen(Qt::NoPen);
    }
    p_.setBrush(qc(fillColour));
    p_.drawRoundedRect(q, rad, rad);
  }

  void text(const t::Rect& r, const std::string& s, int size, bool bold, bool mono, t::Rgb c,
            Qt::Alignment h = Qt::AlignLeft) {
    const QFont& f = uiFont(size, bold, mono, dpi_);
    QRectF q = rect(r);
    // Text too wide for its box ends in an ellipsis instead of running into its neighbour.
    QString e = QFontMetrics(f).elidedText(qs(s), Qt::ElideRight, int(q.width()));
    p_.setFont(f);
    p_.setPen(qc(c));
    p_.drawText(q, int(h | Qt::AlignVCenter | Qt::TextSingleLine), e);
  }

 private:
  QPainter& p_;
  int dpi_;
};

}  // namespace

// Later calls paint over earlier ones, so each card or highlight comes before the text that lies
// on it.
void paintPanel(QPainter& qp, const UiSnapshot& s, int dpi, int hover, const QPixmap& icon) {
  namespace L = t::layout;
  namespace C = t::colour;
  qp.setRenderHint(QPainter::Antialiasing, true);
  qp.setRenderHint(QPainter::TextAntialiasing, true);
  Painter p(qp, dpi);
  // Must cover the whole widget: the constructor tells Qt not to clear the background first.
  p.fill({0, 0, t::kPanelW, t::kPanelH}, C::background);
  qp.drawPixmap(p.rect(L::icon).toRect(), icon);
  p.text(L::title, std::string(t::kAppTitle), 15, true, false, C::primary);
  p.text(L::version, "被控端 v" + std::string(kVersion), 11, false, false, C::muted, Qt::AlignRight);
  if (hover == t::kHide) p.card(L::hideButton, L::titleButtonRadius, C::buttonHover, nullptr);
  if (hover == t::kClose) p.card(L::closeButton, L::titleButtonRadius, C::closeHover, nullptr);
  p.text(L::hideButton, "—", 12, true, false, C::secondary, Qt::AlignHCenter);
  p.text(L::closeButton, "×", 15, true, false, C::secondary, Qt::AlignHCenter);

  p.card(L::statusCard, L::statusCardRadius, C::statusCard, &C::cardBorder);
  // The card above left its border pen set, which would outline the dot.
  qp.setPen(Qt::NoPen);
  qp.setBrush(qc(t::statusColour(s)));
  double r = t::scaled(L::statusDotR, dpi);
  qp.drawEllipse(QPointF(t::scaled(L::statusDotX, dpi), t::scaled(L::statusDotY, dpi)), r, r);
  p.text(L::statusText, t::statusText(s), 14, true, false, C::primary);
  p.text(L::screenSize, t::screenText(s.scrW, s.scrH), 10, false, false, C::muted, Qt::AlignRight);
  p.text(L::codeLabel, "连接码", 10, false, false, C::secondary);
  p.text(L::code, t::codeText(s.code), 25, true, true, C::primary);
  p.text(L::copyHint, "点右侧按钮复制", 9, false, false, C::muted, Qt::AlignRight);
  auto [line, lineColour] = t::viewerLine(s);
  p.text(L::viewerLine, line, 11, false, false, lineColour);
  p.text(L::closeHint, "关闭本窗口不会断开，退出程序才断开", 9, false, false, C::muted);

  auto rows = t::infoRows(s);
  for (int i = 0; i < int(rows.size()); i++) {
    p.text(t::infoLabelRect(i), rows[std::size_t(i)].first, 10, false, false, C::muted);
    p.text(t::infoValueRect(i), rows[std::size_t(i)].second, 11, false, false, C::secondary);
  }

  p.card(L::logCard, L::logCardRadius, C::logCard, &C::cardBorder);
  p.text(L::logTitle, "最近日志", 10, false, false, C::muted);
  auto lines = t::logCardLines(s.logTail);
  for (int i = 0; i < int(lines.size()); i++)
    p.text(t::logLineRect(i), lines[std::size_t(i)], 9, false, true, C::secondary);

  p.card(L::copyButton, L::buttonRadius, hover == t::kCopy ? C::accentHover : C::accent, nullptr);
  p.text(L::copyButton, "复制连接码", 11, true, false, C::white, Qt::AlignHCenter);
  p.card(L::folderButton, L::buttonRadius, hover == t::kFolder ? C::buttonHover : C::button, &C::buttonBorder);
  p.text(L::folderButton, "接收目录", 11, false, false, C::primary, Qt::AlignHCenter);
  p.card(L::quitButton, L::buttonRadius, hover == t::kQuit ? C::buttonHover : C::button, &C::buttonBorder);
  p.text(L::quitButton, "退出程序", 11, false, false, C::danger, Qt::AlignHCenter);
}

PanelWidget::PanelWidget(TrayEvents& events, int dpi, QPixmap icon)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint), events_(events), dpi_(dpi), icon_(std::move(icon)) {
  setWindowTitle(qs(std::string(t::kAppTitle)));
  setWindowIcon(QIcon(icon_));
  setFixedSize(t::scaled(t::kPanelW, dpi), t::scaled(t::kPanelH, dpi));
  // Without tracking, Qt sends move events only while a button is held, and hovering would not
  // show.
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_NoSystemBackground);
  setCursor(Qt::ArrowCursor);
}

void PanelWidget::place() {
  QScreen* sc = screen() ? screen() : QGuiApplication::primaryScreen();
  if (!sc) return;
  QRect a = sc->availableGeometry();
  if (a.isEmpty()) a = sc->geometry();
  // QRect::right() is the last pixel inside, hence the + 1: a screen 1920 wide from 0 has right()
  // 1919 and passes 1920.
  t::Point pt = t::panelPosition({a.left(), a.top(), a.right() + 1, a.bottom() + 1}, width(), height());
  move(pt.x, pt.y);
}

void PanelWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintPanel(p, events_.snapshot(), dpi_, hover_, icon_);
}

// The inverse of the scaling used for drawing. At an effective 192 dpi, k is 0.5, so a pointer at
// pixel 300 is tested at layout position 150.
int PanelWidget::regionAtPx(QPointF p) const {
  double k = 96.0 / t::effectiveDpi(dpi_);
  return t::regionAt(int(p.x() * k), int(p.y() * k));
}

void PanelWidget::mouseMoveEvent(QMouseEvent* e) {
  // During a drag the panel follows the pointer and the hover state is left alone.
  if (dragging_) {
    move(e->globalPosition().toPoint() - dragOffset_);
    return;
  }
  int h = regionAtPx(e->position());
  // Repaints just when the region changes, not on each pixel of movement.
  if (h != hover_) {
    hover_ = h;
    update();
  }
}

void PanelWidget::mousePressEvent(QMouseEvent* e) {
  // A press on a button does nothing yet; the action waits for the release.
  if (e->button() != Qt::LeftButton || regionAtPx(e->position()) != t::kNone) return;
  // Outside the buttons the panel is dragged like a caption; the window
  // manager moves it when it can, else the panel follows the mouse itself.
  if (windowHandle() && windowHandle()->startSystemMove()) return;
  dragging_ = true;
  // Keeps the grabbed point under the pointer. Pressed at (500, 300) with the window at (400,
  // 250), the offset is (100, 50); moving to (520, 310) puts the window at (420, 260).
  dragOffset_ = e->globalPosition().toPoint() - frameGeometry().topLeft();
}

void PanelWidget::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  // The release that ends a drag must not count as a click on whatever lies below it.
  if (dragging_) {
    dragging_ = false;
    return;
  }
  // The region under the release decides, so sliding off a button onto empty panel before letting
  // go cancels the click.
  if (int r = regionAtPx(e->position()); r != t::kNone) events_.panelButton(r);
}

// No more moves arrive once the pointer is outside, so the last highlight has to be cleared here.
void PanelWidget::leaveEvent(QEvent*) {
  if (hover_ != 0) {
    hover_ = 0;
    update();
  }
}

void PanelWidget::closeEvent(QCloseEvent* e) {
  // Closing only hides: the host keeps running in the tray.
  e->ignore();
  // Hidden before the event goes out, so its receiver finds the panel already gone from the
  // screen.
  hide();
  events_.panelClosed();
}

}  // namespace omb::host::linux_impl

#pragma once
// The status panel: a frameless tool window painted from one `UiSnapshot`
// per paint, sized and laid out for the screen's DPI.
#include <QPixmap>
#include <QWidget>

#include "host/core/tray_ui.h"

namespace omb::host::linux_impl {

class PanelWidget final : public QWidget {
 public:
  PanelWidget(TrayEvents& events, int dpi, QPixmap icon);
  // Bottom right of the screen's work area.
  void place();
  int hovered() const { return hover_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void leaveEvent(QEvent*) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  int regionAtPx(QPointF p) const;

  TrayEvents& events_;
  int dpi_;
  QPixmap icon_;
  int hover_ = 0;
  bool dragging_ = false;
  QPoint dragOffset_;
};

// Paints the panel into `p` (used by the widget and by tests).
void paintPanel(QPainter& p, const UiSnapshot& s, int dpi, int hover, const QPixmap& icon);

}  // namespace omb::host::linux_impl

/*
 * Turns Qt events into App calls and carries out the App's requests on the window. One widget does
 * both: its event handlers call the App, and the App reaches back through the WindowPort methods
 * that the same widget implements. Both directions hang on the raw app_ pointer, null until
 * attach() and again after destroy(), so handlers test it before calling. Painting runs the same
 * way: a repaint request queues an update, and the paint event hands the App a Painter. attach()
 * comes before show() if the first paint and timer ticks are to reach the App.
 */
#include "viewer/ui/main_window.h"

#include <atomic>

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QImage>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>

#include "viewer/ui/app.h"
#include "viewer/ui/key_table.h"
#include "viewer/ui/native_keys.h"
#include "viewer/ui/painter.h"

namespace omb::viewer {

namespace {

constexpr int kTimerMs = 120;
constexpr int kWindowW = 1100, kWindowH = 720;

// Side buttons map to -1, which the press and release handlers drop, so the App sees 0, 1 or 2.
int buttonIndex(Qt::MouseButton b) {
  switch (b) {
    case Qt::LeftButton: return 0;
    case Qt::MiddleButton: return 1;
    case Qt::RightButton: return 2;
    default: return -1;
  }
}

class ViewerWidget : public QWidget, public WindowPort {
 public:
  ViewerWidget() {
    setObjectName("OmbervaleViewerWnd");
    setWindowTitle(QString::fromUtf8("翎澈远程"));
    // Qt no longer clears the area before a paint event, so App::paint has to cover the whole
    // window or old pixels stay.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    // With input methods off, typed keys arrive as plain key events instead of being held back for
    // composition.
    setAttribute(Qt::WA_InputMethodEnabled, false);
    // Without tracking, Qt reports moves only while a button is held.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setAcceptDrops(true);
    timer_.setInterval(kTimerMs);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
      if (app_) app_->onTimer();
    });
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, [this] {
      // Our own write for the host comes back here too; the peer knows it.
      if (app_) app_->onLocalClipboard();
    });
  }

  App* app_ = nullptr;

  // ---- WindowPort ----
  void requestRepaint() override {
    // Only the caller that flips the flag from false to true queues an update; requests made
    // before that update runs return here. The flag is cleared before update(), so a later request
    // queues a new one instead of being lost.
    if (pending_.exchange(true)) return;
    QMetaObject::invokeMethod(
        this,
        [this] {
          pending_ = false;
          update();
        },
        Qt::QueuedConnection);
  }
  void post(std::function<void()> fn) override {
    // Queued even when called on the window thread, so fn runs from the event loop after the
    // current handler has returned.
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
  }
  int clientWidth() const override { return width(); }
  int clientHeight() const override { return height(); }
  void setFullscreen(bool on) override {
    if (on) {
      showFullScreen();
    } else {
      showNormal();
    }
  }
  // Qt already keeps delivering mouse events to the pressed widget until the
  // last button is released, which is the capture a drag needs.
  void setMouseCapture(bool) override {}
  // Text ends at the first NUL and at 65536 UTF-16 units. The result is UTF-8, so it can hold more
  // than 65536 bytes.
  std::string clipboardText() override {
    QString t = QGuiApplication::clipboard()->text();
    qsizetype nul = t.indexOf(QChar(0));
    if (nul >= 0) t.truncate(nul);
    t.truncate(65536);
    return t.toStdString();
  }
  // Cuts at the first NUL like clipboardText(), but sets no length limit.
  std::string clipboardFull() override {
    QString t = QGuiApplication::clipboard()->text();
    qsizetype nul = t.indexOf(QChar(0));
    if (nul >= 0) t.truncate(nul);
    return t.toStdString();
  }
  void setClipboardText(const std::string& text) override {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text), QClipboard::Clipboard);
  }
  std::optional<Bytes> clipboardImagePng() override {
    const QMimeData* md = QGuiApplication::clipboard()->mimeData();
    if (!md) return std::nullopt;
    // A PNG as copied goes as it is; any other picture is encoded once.
    if (md->hasFormat("image/png")) {
      QByteArray png = md->data("image/png");
      // An empty PNG entry falls through to the decoded image below.
      if (!png.isEmpty()) return Bytes(png.begin(), png.end());
    }
    if (!md->hasImage()) return std::nullopt;
    QImage img = qvariant_cast<QImage>(md->imageData());
    if (img.isNull()) return std::nullopt;
    QByteArray png;
    QBuffer buf(&png);
    if (!buf.open(QIODevice::WriteOnly) || !img.save(&buf, "PNG")) return std::nullopt;
    return Bytes(png.begin(), png.end());
  }
  void setClipboardImagePng(const Bytes& png) override {
    QImage img;
    // Bytes that do not decode as PNG leave the clipboard as it was.
    if (!img.loadFromData(png.data(), int(png.size()), "PNG")) return;
    // The PNG as it came, so reading it back finds the same bytes, plus the
    // picture for programs that take other formats.
    auto* md = new QMimeData;
    md->setImageData(img);
    md->setData("image/png", QByteArray(reinterpret_cast<const char*>(png.data()), qsizetype(png.size())));
    // The clipboard takes ownership of md, so it is not deleted here.
    QGuiApplication::clipboard()->setMimeData(md, QClipboard::Clipboard);
  }
  bool hasFocus() const override { return isActiveWindow(); }
  std::string chooseFile(const std::string& title) override {
    // Only an existing file on an existing path; the working folder stays.
    return QFileDialog::getOpenFileName(this, QString::fromStdString(title), QString(),
                                        QString::fromUtf8("所有文件 (*)"))
        .toStdString();
  }
  void warningBox(const std::string& title, const std::string& text) override {
    QMessageBox::warning(this, QString::fromStdString(title), QString::fromStdString(text));
  }
  // The ok flag separates cancelling from an empty answer: accepting a field of blanks returns an
  // empty string, not nullopt.
  std::optional<std::string> askText(const std::string& title, const std::string& label) override {
    bool ok = false;
    QString t = QInputDialog::getText(this, QString::fromStdString(title), QString::fromStdString(label),
                                      QLineEdit::Normal, QString(), &ok);
    if (!ok) return std::nullopt;
    return t.trimmed().toStdString();
  }
  // The timer and app_ go first, so events caused by hiding the window, such as loss of focus, no
  // longer reach the App. Quit is posted rather than run at once, which lets the calling handler
  // return before the loop ends.
  void destroy() override {
    timer_.stop();
    app_ = nullptr;
    hide();
    QCoreApplication::postEvent(qApp, new QEvent(QEvent::Quit));
  }

  void startTimer() { timer_.start(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!app_ || width() <= 0 || height() <= 0) return;
    QPainter qp(this);
    Painter p(qp, Scale{});
    app_->paint(p);
  }

  Mods mods(const QInputEvent* e) const {
    Qt::KeyboardModifiers m = e->modifiers();
    // The Windows key state comes from metaLeft_, tracked by the key handlers, not from Qt's
    // modifiers.
    return {m.testFlag(Qt::ControlModifier), m.testFlag(Qt::ShiftModifier), m.testFlag(Qt::AltModifier),
            metaLeft_};
  }

  int vkOf(const QKeyEvent* e) const {
    // The physical key wins, so the active layout does not change the result. Events without a
    // scan code fall back to Qt's key value.
    if (e->nativeScanCode() != 0) return vkFromNativeScanCode(e->nativeScanCode());
    return vkFromQtKey(e->key());
  }

  void keyPressEvent(QKeyEvent* e) override {
    if (!app_) return;
    int vk = vkOf(e);
    // Set before mods() is read, so the key's own press reports it as held; its release reports it
    // as up.
    if (vk == kVkLWin) metaLeft_ = true;
    if (vk == 0) {
      app_->onUnknownKey(e->nativeScanCode() ? e->nativeScanCode() : static_cast<std::uint32_t>(e->key()));
    } else {
      app_->onKey(vk, true, mods(e));
    }
    // Characters follow their key, as a translated keystroke would.
    if (app_) {
      // app_ is tested again because destroy(), if called while the key was handled, clears it.
      // toUcs4() joins surrogate pairs, so such a character makes one onChar call.
      for (char32_t c : e->text().toUcs4()) app_->onChar(c);
    }
  }

  void keyReleaseEvent(QKeyEvent* e) override {
    // A held key can produce repeated release events; dropping them keeps the key down for the App
    // until the real release.
    if (!app_ || e->isAutoRepeat()) return;
    int vk = vkOf(e);
    if (vk == kVkLWin) metaLeft_ = false;
    if (vk == 0) {
      app_->onUnknownKey(e->nativeScanCode() ? e->nativeScanCode() : static_cast<std::uint32_t>(e->key()));
    } else {
      app_->onKey(vk, false, mods(e));
    }
  }

  // Tab belongs to the remote desktop, not to focus navigation.
  bool focusNextPrevChild(bool) override { return false; }

  void focusOutEvent(QFocusEvent*) override {
    // The release of a key held while focus leaves goes to another window, so the flag would
    // otherwise stay set.
    metaLeft_ = false;
    if (app_) app_->onFocusLost();
  }

  void mouseMoveEvent(QMouseEvent* e) override {
    if (app_) app_->onMouseMove(e->position().toPoint().x(), e->position().toPoint().y());
  }
  void mousePressEvent(QMouseEvent* e) override {
    int b = buttonIndex(e->button());
    if (app_ && b >= 0) app_->onMouseDown(e->position().toPoint().x(), e->position().toPoint().y(), b);
  }
  // Without double-click handling a second click is a plain press.
  void mouseDoubleClickEvent(QMouseEvent* e) override { mousePressEvent(e); }
  void mouseReleaseEvent(QMouseEvent* e) override {
    int b = buttonIndex(e->button());
    if (app_ && b >= 0) app_->onMouseUp(e->position().toPoint().x(), e->position().toPoint().y(), b);
  }
  void wheelEvent(QWheelEvent* e) override {
    // Qt counts eighths of a degree, 120 for a usual wheel notch. Purely horizontal scrolling has
    // y 0 and is dropped.
    int d = e->angleDelta().y();
    if (app_ && d != 0) app_->onWheel(e->position().toPoint().x(), e->position().toPoint().y(), d);
  }

  void resizeEvent(QResizeEvent*) override {
    // The codes given to onSize are 0 for a normal window, 1 for minimized and 2 for maximized;
    // changeEvent reports the 1.
    if (app_ && !isMinimized()) app_->onSize(isMaximized() ? 2 : 0);
  }
  void changeEvent(QEvent* e) override {
    if (e->type() == QEvent::WindowStateChange && app_) {
      auto old = static_cast<QWindowStateChangeEvent*>(e)->oldState();
      if (isMinimized()) {
        // Restoring can bring back the same size without a resize event, so leaving the minimized
        // state is reported here as well.
        app_->onSize(1);
      } else if (old.testFlag(Qt::WindowMinimized)) {
        app_->onSize(isMaximized() ? 2 : 0);
      }
    }
    QWidget::changeEvent(e);
  }
  void dragEnterEvent(QDragEnterEvent* e) override {
    // Qt delivers no drop unless the drag was accepted first.
    if (e->mimeData()->hasUrls()) e->acceptProposedAction();
  }
  void dragMoveEvent(QDragMoveEvent* e) override {
    if (e->mimeData()->hasUrls()) e->acceptProposedAction();
  }
  void dropEvent(QDropEvent* e) override {
    std::vector<std::string> names;
    for (const QUrl& u : e->mimeData()->urls()) {
      // Something that is no local file keeps its place as an unreadable name.
      names.push_back(u.isLocalFile() ? u.toLocalFile().toStdString() : std::string());
    }
    e->acceptProposedAction();
    if (app_) app_->onDropFiles(names);
  }

  void closeEvent(QCloseEvent* e) override {
    if (app_) app_->quit();
    e->accept();
  }

 private:
  QTimer timer_;
  // Atomic because requestRepaint() may be called from any thread; metaLeft_ is touched by event
  // handlers alone.
  std::atomic<bool> pending_{false};
  bool metaLeft_ = false;
};

}  // namespace

struct MainWindow::Impl {
  ViewerWidget w;
};

MainWindow::MainWindow() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
MainWindow::~MainWindow() = default;

WindowPort& MainWindow::port() { return impl_->w; }
QWidget* MainWindow::widget() { return &impl_->w; }
void MainWindow::attach(App* app) { impl_->w.app_ = app; }

void MainWindow::show() {
  ViewerWidget& w = impl_->w;
  w.resize(kWindowW, kWindowH);
  if (QScreen* s = QGuiApplication::primaryScreen()) {
    QRect g = s->geometry();
    // Centres on the full screen area: at 1920 × 1080 with origin 0, x is (1920 - 1100) / 2 = 410
    // and y is 180.
    w.move(g.x() + (g.width() - kWindowW) / 2, g.y() + (g.height() - kWindowH) / 2);
  }
  w.show();
  w.setFocus();
  w.update();
  w.startTimer();
}

}  // namespace omb::viewer

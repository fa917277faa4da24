// Qt runs on a thread of its own (the UI thread): it creates the application
// object there, so that thread is Qt's main thread. Other threads only post
// closures to it and never wait for them.
#include "host/platform/linux/tray_qt.h"

#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>

#include "common/log.h"
#include "host/platform/linux/panel_widget.h"
#include "host/tray/panel_layout.h"
#include "host/tray/tray_icon.h"

namespace omb::host::linux_impl {
namespace {

QString qs(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

QPixmap iconPixmap() {
  // One ARGB value per pixel, row by row. A QPixmap needs the application object, so this may be
  // called only after `run` has created it.
  auto px = tray::trayIconArgb();
  QImage img(tray::kIconSize, tray::kIconSize, QImage::Format_ARGB32);
  for (int y = 0; y < tray::kIconSize; y++)
    for (int x = 0; x < tray::kIconSize; x++) img.setPixel(x, y, px[std::size_t(y * tray::kIconSize + x)]);
  return QPixmap::fromImage(img);
}

// Qt ends the process when it cannot reach the display, so ask first.
bool displayReachable(std::string* error) {
  const char* d = std::getenv("DISPLAY");
  if (!d || !*d) {
    *error = "没有图形桌面（DISPLAY 未设置）";
    return false;
  }
  // A null name makes xcb read DISPLAY itself. A failed connection normally still returns an
  // object, with its error set, which has to be released like a good one.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  bool ok = c && !xcb_connection_has_error(c);
  if (c) xcb_disconnect(c);
  if (!ok) *error = std::string("无法连接显示 ") + d;
  return ok;
}

// The Qt objects are locals of `run` on the UI thread, and the members hold only pointers to them.
// Calls from other threads go through `post`, which drops them while no UI is running; only the
// two atomics are read directly. `warn`, `confirm`, `copyText` and `openPath` use Qt without
// posting and so belong on the UI thread.
class QtTray final : public TrayUi {
 public:
  ~QtTray() override { stop(); }

  // `events` is captured by reference and used until the UI thread ends, so it must outlive the
  // tray or at least a call to `stop`.
  bool start(TrayEvents& events, bool showPanel, std::string* error) override {
    if (th_.joinable()) {
      *error = "界面已启动";
      return false;
    }
    if (!displayReachable(error)) return false;
    std::promise<std::string> ready;
    auto started = ready.get_future();
    th_ = std::thread([this, &events, showPanel, p = std::move(ready)]() mutable { run(events, showPanel, p); });
    // Blocks until `run` reports either an error or an empty string. On success the pointers and
    // the DPI are therefore set before `start` returns.
    std::string err = started.get();
    if (!err.empty()) {
      // The thread is already on its way out. Joining it makes `th_` free again, so `start` can be
      // called once more.
      th_.join();
      *error = err;
      return false;
    }
    return true;
  }

  void stop() override {
    // The quit request must come before the join, or the event loop would never end. Not for the
    // UI thread, which would be joining itself. A second call does nothing: the post is dropped
    // and there is no thread to join.
    post([] { QCoreApplication::quit(); });
    if (th_.joinable()) th_.join();
  }

  bool iconShown() override { return iconShown_.load(); }
  int dpi() override { return dpi_.load(); }

  void showPanel() override {
    post([this] {
      panel_->show();
      panel_->raise();
      panel_->activateWindow();
      panel_->update();
    });
  }
  void hidePanel() override {
    post([this] { panel_->hide(); });
  }
  void repaint() override {
    post([this] {
      // A hidden panel needs no update, as it is painted when it is next shown.
      if (panel_->isVisible()) panel_->update();
    });
  }
  void setTooltip(const std::string& text) override {
    // The text is converted now and captured by value, since the closure runs after the caller's
    // string may be gone.
    post([this, t = qs(text)] { icon_->setToolTip(t); });
  }
  void balloon(const std::string& title, const std::string& text) override {
    if (!iconShown_.load()) return;
    // Title and text are cut to 64 and 256 UTF-16 units; the balloon asks for five seconds.
    post([this, a = qs(title).left(64), b = qs(text).left(256)] {
      // Checked again because `removeIcon` may have run between the post and this closure.
      if (icon_->isVisible()) icon_->showMessage(a, b, QSystemTrayIcon::Information, 5000);
    });
  }
  void removeIcon() override {
    // Cleared at once, not in the closure, so that `iconShown` and `balloon` see the change before
    // the UI thread gets to hide the icon.
    iconShown_ = false;
    post([this] { icon_->hide(); });
  }

  void warn(const std::string& title, const std::string& text) override {
    // Blocks until the user closes the box. A hidden panel is not used as parent, so the box then
    // stands on its own.
    QMessageBox::warning(panel_->isVisible() ? panel_ : nullptr, qs(title), qs(text));
  }

  bool confirm(const std::string& title, const std::string& text) override {
    QMessageBox box(QMessageBox::Warning, qs(title), qs(text), QMessageBox::Yes | QMessageBox::No,
                    panel_->isVisible() ? panel_ : nullptr);
    box.setDefaultButton(QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
  }

  bool copyText(const std::string& text, std::string* error) override {
    QClipboard* cb = QGuiApplication::clipboard();
    cb->setText(qs(text), QClipboard::Clipboard);
    // On X11 the clipboard's content is served by its owner, so owning it afterwards is the test
    // of success.
    if (cb->ownsClipboard()) return true;
    *error = "剪贴板不可用";
    return false;
  }

  void openPath(const std::string& path) override {
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(qs(path)))) logf("托盘：打开 {} 失败", path);
  }

 private:
  void post(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    // The lock keeps `run` from destroying the context object between the test and the call. The
    // queued connection matters too: even when posted from the UI thread, `fn` runs later from the
    // event loop and not under the mutex.
    if (ctx_) QMetaObject::invokeMethod(ctx_, std::move(fn), Qt::QueuedConnection);
  }

  void run(TrayEvents& events, bool showPanel, std::promise<std::string>& ready) {
    // Sizes follow the screen's DPI by our own rule; Qt must not scale again.
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    // A platform the user has chosen is respected. Both variables must be set before the
    // application object exists, because it reads them while being constructed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
    // QApplication keeps using argc and argv for as long as it lives, hence the static storage.
    static int argc = 1;
    static char name[] = "host";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    // Closing the panel must leave the tray running; the loop ends through `quit`.
    QApplication::setQuitOnLastWindowClosed(false);
    QScreen* sc = QGuiApplication::primaryScreen();
    if (!sc) {
      // `start` is blocked on this promise, so each way out of here has to set it first.
      ready.set_value("没有可用的屏幕");
      return;
    }
    int dpi = tray::effectiveDpi(qRound(sc->logicalDotsPerInchX()));
    dpi_ = dpi;
    logf("托盘：开始初始化 dpi={} show={}", dpi, showPanel);
    QPixmap pix = iconPixmap();
    // The installed application icon when there is one, else the same
    // figure drawn here.
    QIcon appIcon = QIcon::fromTheme("ombervale", QIcon(pix));
    QApplication::setWindowIcon(appIcon);

    PanelWidget panel(events, dpi, pix);
    panel.place();
    // Asking for the id creates the native window now, while the panel is still hidden.
    logf("托盘：主窗口 ok hwnd={:#x}", quint64(panel.winId()));

    QSystemTrayIcon icon{appIcon};
    QMenu menu;
    QObject::connect(&menu, &QMenu::aboutToShow, [&menu, &events] {
      // The menu is rebuilt each time it opens, so texts and check marks are current. Clearing
      // also deletes the old actions and with them their connections.
      menu.clear();
      for (const TrayMenuItem& item : events.menu()) {
        if (item.id == 0) {
          menu.addSeparator();
          continue;
        }
        QAction* a = menu.addAction(qs(item.text));
        a->setCheckable(item.checkable);
        a->setChecked(item.checked);
        // Copied because `item` is gone by the time the action is triggered.
        int id = item.id;
        QObject::connect(a, &QAction::triggered, [&events, id] { events.menuChosen(id); });
      }
    });
    icon.setContextMenu(&menu);
    QObject::connect(&icon, &QSystemTrayIcon::activated, [&events](QSystemTrayIcon::ActivationReason r) {
      if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) events.iconActivated();
    });
    // Without a notification area `iconShown_` stays false, which makes `balloon` return early.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
      icon.show();
      iconShown_ = true;
      logLine("托盘：通知区域图标已显示");
    } else {
      logLine("托盘：桌面没有通知区域，只显示主界面");
    }

    QTimer timer;
    timer.setInterval(1000);
    QObject::connect(&timer, &QTimer::timeout, [&events] { events.tick(); });
    timer.start();

    QObject ctx;  // destroyed first: closures posted late are dropped with it
    {
      // Published only once everything is built: from here on `post` delivers. It must come before
      // the promise is set, so that calls made right after `start` are not lost.
      std::lock_guard lk(mu_);
      panel_ = &panel;
      icon_ = &icon;
      ctx_ = &ctx;
    }
    if (showPanel) {
      panel.show();
      panel.raise();
    }
    ready.set_value("");
    QApplication::exec();
    {
      // Waits for a `post` in progress, then turns later ones away before `ctx` and the widgets
      // are destroyed.
      std::lock_guard lk(mu_);
      ctx_ = nullptr;
    }
    iconShown_ = false;
    icon.hide();
  }

  std::thread th_;
  std::mutex mu_;
  QObject* ctx_ = nullptr;  // lives on the UI thread while it runs
  // This and `icon_` are not reset when the loop ends, so they may be used only on the UI thread
  // while `run` is active.
  PanelWidget* panel_ = nullptr;
  QSystemTrayIcon* icon_ = nullptr;
  std::atomic<bool> iconShown_{false};
  std::atomic<int> dpi_{96};
};

}  // namespace

std::unique_ptr<TrayUi> makeQtTray() { return std::make_unique<QtTray>(); }

}  // namespace omb::host::linux_impl

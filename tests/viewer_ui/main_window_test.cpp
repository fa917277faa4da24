// The Qt window turning window-system events into App calls (offscreen).
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWidget>

#include "fakes.h"
#include "qt_app.h"
#include "viewer/ui/layout.h"
#include "viewer/ui/main_window.h"

namespace omb::viewer::test {
namespace {

// Drives the real MainWindow with a fake session and picture. Unlike Rig, it sets only
// startSession, so these tests have no settable clock and no counted sound.
struct WindowRig {
  MainWindow win;
  FakePicture pic;
  Config cfg;
  std::vector<std::shared_ptr<FakeSession>> sessions;
  std::vector<SessionSink> sinks;
  std::unique_ptr<App> app;

  WindowRig() {
    AppDeps d;
    d.startSession = [this](const std::string&, SessionSink sink) {
      auto s = std::make_shared<FakeSession>();
      sessions.push_back(s);
      sinks.push_back(sink);
      return s;
    };
    app = std::make_unique<App>(win.port(), pic, cfg, d);
    // Window and App refer to each other. The App needs the window's port to be built, so the
    // window learns of the App second, but before it is shown and starts getting events.
    win.attach(app.get());
    win.show();
  }
  // Runs before the members are destroyed. `app` goes before `win`, so the window must drop its
  // pointer first or an event during its own teardown could reach a dead App.
  ~WindowRig() { win.attach(nullptr); }

  // sendEvent() delivers within the call, so the effect can be checked on the next line. The
  // native virtual key and modifiers are passed as 0, leaving the scan code, the Qt key and the
  // text to tell keys apart.
  void key(QEvent::Type type, int qtKey, quint32 scan, const QString& text, Qt::KeyboardModifiers mods = {},
           bool repeat = false) {
    QKeyEvent e(type, qtKey, mods, scan, 0, 0, text, repeat);
    QCoreApplication::sendEvent(win.widget(), &e);
  }
  void goLive() {
    app->input = "AbCdEfGhJk";
    app->doConnect();
    // The sink hands its work to the window thread; the session counts as live only after
    // processEvents() has run it.
    sinks.back().live();
    QCoreApplication::processEvents();
  }
};

class Window : public ::testing::Test {
 protected:
  // Qt needs its application object before the first widget is made, and this runs before any test
  // of the suite.
  static void SetUpTestSuite() {
    ensureQtApp();
  }
};

TEST_F(Window, TitleSizeAndTyping) {
  WindowRig r;
  EXPECT_EQ(r.win.widget()->windowTitle(), QString::fromUtf8("翎澈远程"));
  EXPECT_EQ(r.win.widget()->width(), 1100);
  EXPECT_EQ(r.win.widget()->height(), 720);
  // Characters edit the code box; the key itself is handled first.
  r.key(QEvent::KeyPress, Qt::Key_A, 38, "a");
  // A minus cannot be part of a code, so it is dropped and the box goes from "a" to "a2".
  r.key(QEvent::KeyPress, Qt::Key_Minus, 20, "-");
  r.key(QEvent::KeyPress, Qt::Key_2, 11, "2");
  EXPECT_EQ(r.app->input, "a2");
  // Backspace arrives both as a key and as the text "\b"; it must remove one character and insert
  // none.
  r.key(QEvent::KeyPress, Qt::Key_Backspace, 22, "\b");
  EXPECT_EQ(r.app->input, "a");
}

TEST_F(Window, PhysicalKeysGoToTheHost) {
  WindowRig r;
  r.goLive();
  FakeSession& s = *r.sessions.back();
  // On a French layout the key right of Tab types "a" but is KeyQ.
  r.key(QEvent::KeyPress, Qt::Key_A, 24, "a");
  r.key(QEvent::KeyRelease, Qt::Key_A, 24, "a", {}, true);  // auto-repeat release: dropped
  r.key(QEvent::KeyPress, Qt::Key_A, 24, "a", {}, true);    // auto-repeat press: sent
  r.key(QEvent::KeyRelease, Qt::Key_A, 24, "a");
  r.key(QEvent::KeyPress, Qt::Key_Control, 37, "", Qt::ControlModifier);
  r.key(QEvent::KeyPress, Qt::Key_Tab, 23, "\t", Qt::ControlModifier);
  // Without a scan code (synthesised input) the Qt key decides.
  r.key(QEvent::KeyPress, Qt::Key_Escape, 0, "");
  auto ks = s.ofType("key");
  // Seven events went in and one was dropped. Entries 0 to 2 are the press, repeated press and
  // release of KeyQ; then come Control, Tab and Escape.
  ASSERT_EQ(ks.size(), 6u);
  EXPECT_EQ(ks[0]["code"], "KeyQ");
  EXPECT_EQ(ks[1]["down"], true);
  EXPECT_EQ(ks[2]["down"], false);
  EXPECT_EQ(ks[3]["code"], "ControlLeft");
  EXPECT_EQ(ks[3]["ctrl"], true);
  EXPECT_EQ(ks[4]["code"], "Tab");
  EXPECT_EQ(ks[5]["code"], "Escape");
  EXPECT_EQ(r.app->input, "AbCdEfGhJk");  // nothing typed into the code box
  // F11 toggles full screen and is not sent.
  r.key(QEvent::KeyPress, Qt::Key_F11, 95, "");
  EXPECT_TRUE(r.app->fullscreen);
  EXPECT_EQ(s.ofType("key").size(), 6u);
}

TEST_F(Window, MouseAndWheelReachTheHost) {
  WindowRig r;
  r.goLive();
  FakeSession& s = *r.sessions.back();
  // Exactly the size of the video area (720 − 46 − 26 = 648), so there are no black bands and only
  // the toolbar shifts the point: y 200 in the window is 154 in the picture.
  r.pic.set(1100, 648, 0, 0, 0);
  QPointF p(100, 200);
  QMouseEvent down(QEvent::MouseButtonPress, p, p, Qt::RightButton, Qt::RightButton, {});
  QCoreApplication::sendEvent(r.win.widget(), &down);
  QMouseEvent up(QEvent::MouseButtonRelease, p, p, Qt::RightButton, {}, {});
  QCoreApplication::sendEvent(r.win.widget(), &up);
  // Qt measures wheel angles in eighths of a degree, so −120 is one 15-degree notch. The host gets
  // notches, hence dy −1.
  QWheelEvent wheel(p, p, {}, QPoint(0, -120), {}, {}, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(r.win.widget(), &wheel);
  auto ms = s.ofType("mouse");
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[0]["act"], "down");
  EXPECT_EQ(ms[0]["btn"], 2);
  EXPECT_EQ(ms[0]["px"], 99);  // int(1099 × 100 ÷ 1100)
  EXPECT_EQ(ms[0]["py"], 153);  // int(647 × 154 ÷ 648)
  EXPECT_EQ(ms[1]["act"], "up");
  EXPECT_EQ(ms[2]["act"], "wheel");
  EXPECT_EQ(ms[2]["dy"], -1);
}

TEST_F(Window, FocusLossAndSessionEventsFromAnotherThread) {
  WindowRig r;
  r.goLive();
  FakeSession& s = *r.sessions.back();
  QFocusEvent out(QEvent::FocusOut);
  QCoreApplication::sendEvent(r.win.widget(), &out);
  // Once focus is lost, the release of a held key goes to another window; without this message the
  // host could keep that key down.
  ASSERT_FALSE(s.ofType("keys.reset").empty());
  // Events posted from a session thread run later on the window thread.
  SessionSink sink = r.sinks.back();
  std::thread([sink] { sink.hostName("远端"); }).join();
  // The thread has been joined, so its call is over, yet the name is unchanged because this thread
  // has not run its event loop since. A sink that touched the App directly would fail here.
  EXPECT_EQ(r.app->hostName, "");
  QCoreApplication::processEvents();
  EXPECT_EQ(r.app->hostName, "远端");
}

}  // namespace
}  // namespace omb::viewer::test

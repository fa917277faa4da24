// Renders the screens with Qt's offscreen platform and checks that what is
// drawn sits where the layout (and so the hit test) puts it. The images are
// written to $OMB_RENDER_DIR (default /tmp/viewer_ui_render) for a look.
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include "fakes.h"
#include "qt_app.h"
#include "viewer/ui/controls.h"
#include "viewer/ui/layout.h"
#include "viewer/ui/painter.h"

namespace omb::viewer::test {
namespace {

// Paints the App into an image of the fake window's size and probes single pixels at places taken
// from the layout functions. Several tests then ask hitTest() about the same points, which ties
// drawing and clicking together.
class Render : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ensureQtApp();
    const char* d = std::getenv("OMB_RENDER_DIR");
    dir_ = d ? d : "/tmp/viewer_ui_render";
    std::filesystem::create_directories(dir_);
  }

  QImage render(Rig& r, const std::string& name) {
    QImage img(r.win.w, r.win.h, QImage::Format_RGB32);
    img.fill(Qt::magenta);  // anything left unpainted shows
    {
      // Confined to this block so that the painter has finished with the image before it is saved
      // and returned.
      QPainter qp(&img);
      Painter p(qp, Scale{});
      r.app->paint(p);
    }
    img.save(QString::fromStdString((dir_ / (name + ".png")).string()));
    return img;
  }

  // Compares exactly, with no tolerance. Probe points therefore have to keep clear of text,
  // rounded corners and smoothed edges, which is why the callers step a few pixels in from a
  // button's side or 100 px along a border.
  static void expectColor(const QImage& img, int x, int y, Color c, const char* what) {
    QColor got = img.pixelColor(x, y);
    EXPECT_TRUE(got.red() == c.r && got.green() == c.g && got.blue() == c.b)
        << what << " at (" << x << "," << y << "): got " << got.name().toStdString();
  }

  // Pixels in `r` that differ from `bg`: text was drawn there.
  static int inked(const QImage& img, const Rect& r, Color bg) {
    // Right and bottom are excluded, as in the layout's rectangles. Any difference counts,
    // including the soft edges of letters, so a border or another fill inside `r` would pass for
    // text. Callers shrink `r` to avoid that.
    int n = 0;
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) {
        QColor c = img.pixelColor(x, y);
        if (c.red() != bg.r || c.green() != bg.g || c.blue() != bg.b) ++n;
      }
    return n;
  }

  static inline std::filesystem::path dir_;
};

TEST_F(Render, ConnectScreen) {
  Rig r;
  r.app->input = "AbCdEfGhJk";
  // Set directly rather than by a mouse move; it is what turns the button from accent to
  // accentHover.
  r.app->hover = kConnect;
  QImage img = render(r, "connect");
  ConnectLayout c = connectLayout(Scale{}, r.win.w, r.win.h);
  expectColor(img, 3, 3, palette::background, "background");
  expectColor(img, c.card.left + 8, c.card.top + 40, palette::panel, "card");
  expectColor(img, c.card.left + 100, c.card.top, palette::border, "card border");
  expectColor(img, c.box.right - 4, c.box.top + 20, palette::field, "code box");
  expectColor(img, c.box.left + 100, c.box.top, palette::accent, "focused box border");
  expectColor(img, c.button.left + 6, c.button.top + 22, palette::accentHover, "hovered connect button");
  // The limits are loose on purpose: the number of pixels depends on the fonts installed, so they
  // show only that something was written in each place.
  EXPECT_GT(inked(img, c.title, palette::background), 100);
  EXPECT_GT(inked(img, c.code, palette::field), 200);
  EXPECT_GT(inked(img, c.server, palette::panel), 20);
  EXPECT_GT(inked(img, c.settings, palette::panel), 20);
  EXPECT_GT(inked(img, c.hint, palette::background), 100);
  // Nothing drawn between card and hint beyond the card itself.
  EXPECT_EQ(inked(img, {c.card.left, c.card.bottom + 2, c.card.right, c.card.bottom + 10}, palette::background), 0);
  // Hit tests agree with what is drawn.
  EXPECT_EQ(r.app->hitTest(c.button.left + 6, c.button.top + 22), kConnect);
  EXPECT_EQ(r.app->hitTest(c.box.right - 4, c.box.top + 20), kCodeBox);

  // A second rig, so that no text or hover is carried over. An empty code brings up the
  // placeholder, and without hover the button has its plain accent colour.
  Rig e;
  e.app->input.clear();
  e.app->setError("连接码是 10 位字母或数字");
  QImage img2 = render(e, "connect_error");
  ConnectLayout c2 = connectLayout(Scale{}, e.win.w, e.win.h);
  EXPECT_GT(inked(img2, c2.placeholder, palette::field), 50);
  expectColor(img2, c2.button.left + 6, c2.button.top + 22, palette::accent, "connect button");
  int red = 0;
  for (int y = c2.status.top; y < c2.status.bottom; ++y)
    for (int x = c2.status.left; x < c2.status.right; ++x) {
      QColor q = img2.pixelColor(x, y);
      // A range instead of one exact colour, because smoothing blends the edges of the letters
      // with what lies behind them.
      if (q.red() > 150 && q.green() < 120) ++red;
    }
  EXPECT_GT(red, 20) << "error line in the danger colour";
}

TEST_F(Render, SettingsPanel) {
  Rig r;
  r.app->onAction(kSettings, 0, 0);
  // Set after the panel is opened, so nothing done on opening can replace the text the field is to
  // show.
  r.app->server = "10.1.2.3:8090";
  QImage img = render(r, "settings");
  SettingsLayout p = settingsLayout(Scale{}, r.win.w, r.win.h);
  expectColor(img, 3, 3, palette::settingsBackdrop, "backdrop");
  expectColor(img, p.card.left + 8, p.card.top + 70, palette::panel, "card");
  expectColor(img, p.field.left + 100, p.field.top, palette::accent, "field border");
  expectColor(img, p.field.right - 4, p.field.top + 20, palette::field, "field");
  expectColor(img, p.save.left + 4, p.save.top + 16, palette::accent, "save");
  expectColor(img, p.cancel.left + 4, p.cancel.top + 16, palette::button, "cancel");
  EXPECT_GT(inked(img, p.text, palette::field), 100);
  EXPECT_GT(inked(img, p.heading, palette::panel), 50);
  // The same points whose colours were just checked, so a button drawn in one place and clickable
  // in another fails.
  EXPECT_EQ(r.app->hitTest(p.save.left + 4, p.save.top + 16), kSave);
  EXPECT_EQ(r.app->hitTest(p.cancel.left + 4, p.cancel.top + 16), kCancel);
}

TEST_F(Render, RemoteViewWithPictureCursorAndNotice) {
  Rig r;
  FakeSession& s = r.live();
  // Cursor positions are measured against the host's screen, so its size must be known before
  // painting. (960, 540) is the middle of 1920 × 1080 and should land in the middle of the fitted
  // picture: x 550, y 61 + 309 = 370.
  s.sw = 1920;
  s.sh = 1080;
  r.pic.set(1920, 1080, 0x20, 0x40, 0xC0);  // B, G, R
  r.sinks.back().hostName("办公室电脑");
  r.sinks.back().cursor(960, 540);
  r.sinks.back().stat(Json{{"t", "stat"}, {"fps", 29.6}, {"kbps", 2400}, {"w", 1920}, {"h", 1080}});
  r.sinks.back().direct(true);
  // The sink calls above take effect on the window thread; painting before this would miss them.
  r.win.drain();
  r.app->setNotice("画质：高清");
  r.app->hover = kQuality;
  QImage img = render(r, "remote");
  Rect video = r.app->videoRect();
  Rect fitted = fitRect(video, 1920, 1080);
  EXPECT_EQ(fitted, (Rect{0, 61, 1100, 679}));
  expectColor(img, 550, 200, {0xC0, 0x40, 0x20}, "picture");
  // Fitting leaves 15 px of black above and below the picture, rows 46 to 60 and 679 to 693. The
  // two probes at y 50 and 685 fall inside these bands.
  expectColor(img, 550, 50, palette::black, "letterbox");
  expectColor(img, 550, 685, palette::black, "letterbox");
  expectColor(img, 500, 20, palette::panel, "toolbar");
  // Row 45 is the last of the 46 px toolbar. The status bar's line is its first row instead, at
  // 720 − 26 = 694.
  expectColor(img, 500, 45, palette::border, "toolbar line");
  expectColor(img, r.win.w - 3, r.win.h - 5, palette::panel, "status bar");
  expectColor(img, 500, r.win.h - 26, palette::border, "status line");
  ToolbarLayout t = toolbarLayout(Scale{}, r.win.w);
  expectColor(img, t.disconnect.left + 4, t.disconnect.top + 15, palette::accent, "disconnect");
  expectColor(img, t.fullscreen.left + 4, t.fullscreen.top + 15, palette::button, "full screen");
  expectColor(img, t.quality.left + 4, t.quality.top + 15, palette::buttonHover, "hovered quality");
  EXPECT_GT(inked(img, t.host, palette::panel), 50);
  StatusLayout b = statusLayout(Scale{}, r.win.w, r.win.h);
  // Starts one row lower to leave out the line along the top of the status bar, which would count
  // as ink even with no text.
  EXPECT_GT(inked(img, {b.left.left, b.left.top + 1, b.left.right, b.left.bottom}, palette::panel), 100);
  // The cursor tip at the picture's centre.
  int cx = fitted.left + fitted.width() / 2, cy = fitted.top + fitted.height() / 2;
  expectColor(img, cx + 2, cy + 8, palette::white, "cursor body");
  expectColor(img, cx, cy + 17, {0x10, 0x10, 0x10}, "cursor outline");
  Rect n = noticeRect(Scale{}, video);
  expectColor(img, n.right - 6, n.top + 15, palette::noticeFill, "notice");
  // Inset on all sides so that the edge and corners of the box are not counted, only the words in
  // it.
  EXPECT_GT(inked(img, {n.left + 10, n.top + 2, n.right - 10, n.bottom - 2}, palette::noticeFill), 50);

  // Five seconds later the notice is gone; in full screen the bars too.
  r.clock += 5000;
  r.app->toggleFullscreen();
  QImage img2 = render(r, "remote_fullscreen");
  Rect fit2 = fitRect(r.app->videoRect(), 1920, 1080);
  // With the bars gone the full 720 px are available: (720 − 618) ÷ 2 = 51 above the picture, and
  // 51 + 618 = 669. Both probes below, at y 20 and 700, now hit black where the bars were.
  EXPECT_EQ(fit2, (Rect{0, 51, 1100, 669}));
  expectColor(img2, 500, 20, palette::black, "no toolbar");
  expectColor(img2, 500, 700, palette::black, "no status bar");
  expectColor(img2, fit2.left + 20, fit2.top + 20, {0xC0, 0x40, 0x20}, "no notice");
}

TEST_F(Render, WaitingForPictureAndLostCard) {
  Rig r;
  r.live();
  QImage img = render(r, "remote_waiting");
  Rect video = r.app->videoRect();
  // No picture has been set yet, so the area is black and ink in its middle, x 400 to 700 and y
  // 346 to 394, can only be the waiting text.
  EXPECT_GT(inked(img, {video.left + 400, video.top + 300, video.right - 400, video.bottom - 300}, palette::black),
            50);
  r.pic.set(640, 360, 0x80, 0x80, 0x80);
  // The reason is reported before the close, and the card is expected to show it. A picture is set
  // first, so the card also has to cover a frame that is still there.
  r.sinks.back().error("对方已断开连接");
  r.sinks.back().closed();
  r.win.drain();
  QImage lost = render(r, "remote_lost");
  // Laid out within the video area, not the whole window, which leaves the toolbar free above it.
  LostLayout l = lostLayout(Scale{}, video);
  expectColor(lost, 5, video.top + 5, palette::lostBackdrop, "lost backdrop");
  expectColor(lost, l.card.left + 6, l.card.top + 70, palette::panel, "lost card");
  expectColor(lost, l.button.left + 4, l.button.top + 17, palette::accent, "reconnect");
  EXPECT_GT(inked(lost, l.title, palette::panel), 50);
  EXPECT_GT(inked(lost, l.reason, palette::panel), 50);
  EXPECT_EQ(r.app->hitTest(l.button.left + 4, l.button.top + 17), kReconnect);
  // The toolbar stays usable over the card.
  ToolbarLayout t = toolbarLayout(Scale{}, r.win.w);
  expectColor(lost, t.disconnect.left + 4, t.disconnect.top + 15, palette::accent, "disconnect");
}

TEST_F(Render, HighDpiScalesEverything) {
  Rig r;
  r.win.w = 1650;
  r.win.h = 1080;
  // The App's layout is at 96 dpi; only the primitives scale here.
  QImage img(200, 100, QImage::Format_RGB32);
  // On black, the white pixel checked at the end can only come from the cursor.
  img.fill(Qt::black);
  {
    QPainter qp(&img);
    Painter p(qp, Scale{192});
    p.cursor(10, 10);
    // Text and arguments are the same, so only the Scale can make the difference. The widths are
    // compared with each other because their values depend on the installed fonts.
    EXPECT_GT(p.measureText("翎澈远程", 10, false), Painter(qp, Scale{96}).measureText("翎澈远程", 10, false));
  }
  // Offset (3, 20) at 192 dpi is (1.5, 10) at 96 dpi, inside the arrow's white body and close to
  // the (2, 8) probed in the remote view.
  EXPECT_EQ(img.pixelColor(10 + 3, 10 + 20), QColor(Qt::white));
}

}  // namespace
}  // namespace omb::viewer::test

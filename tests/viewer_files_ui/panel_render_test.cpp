// Renders the remote file panel and the progress card offscreen and checks
// that what is drawn sits where the layout (and so the hit test) puts it.
// Images go to $OMB_RENDER_DIR (default /tmp/viewer_files_ui_render).
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "files_rig.h"
#include "tests/viewer_ui/qt_app.h"
#include "viewer/files/panel_layout.h"
#include "viewer/ui/controls.h"
#include "viewer/ui/layout.h"
#include "viewer/ui/painter.h"

namespace omb::viewer::test {
namespace {

using namespace files;

// Paints the App into an image and probes it in two ways: exact colours at points clear of text,
// and counts of drawn pixels where there is text. The counts are compared with low floors because
// glyphs vary with the installed fonts.
class PanelRender : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Qt needs its application object before any text can be painted, so this comes before the
    // first render.
    ensureQtApp();
    const char* d = std::getenv("OMB_RENDER_DIR");
    dir_ = d ? d : "/tmp/viewer_files_ui_render";
    std::filesystem::create_directories(dir_);
  }

  QImage render(FilesRig& r, const std::string& name, Scale s = {}) {
    QImage img(r.win.w, r.win.h, QImage::Format_RGB32);
    // A new QImage holds undefined pixels. The fill gives any spot the App leaves unpainted a
    // known, glaring colour.
    img.fill(Qt::magenta);
    {
      // The inner scope ends both painters before the image is saved and returned. `p` draws
      // through `qp`, so it has to be declared after it and go first.
      QPainter qp(&img);
      Painter p(qp, s);
      r.app->paint(p);
    }
    img.save(QString::fromStdString((dir_ / (name + ".png")).string()));
    return img;
  }

  // Exact match on all three channels with no tolerance, so probe points must stay away from
  // smoothed edges and glyphs.
  static bool is(const QImage& img, int x, int y, Color c) {
    QColor got = img.pixelColor(x, y);
    return got.red() == c.r && got.green() == c.g && got.blue() == c.b;
  }
  static void expectColor(const QImage& img, int x, int y, Color c, const std::string& what) {
    EXPECT_TRUE(is(img, x, y, c)) << what << " at (" << x << "," << y << "): got "
                                  << img.pixelColor(x, y).name().toStdString();
  }
  // Pixels in `r` that differ from `bg`: something was drawn there.
  static int inked(const QImage& img, const PxRect& r, Color bg) {
    // Right and bottom are excluded, as in the hit test. The result is a number of pixels, not a
    // share of the area.
    int n = 0;
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x)
        if (!is(img, x, y, bg)) ++n;
    return n;
  }

  static inline std::filesystem::path dir_;
};

// The layout at 96 dpi, where design units and pixels are the same. It fits only renders made with
// the default scale.
const ScaleFn k96 = [](int v) { return v; };

TEST_F(PanelRender, ListedPanelMatchesItsLayout) {
  FilesRig r;
  r.win.w = 1280;
  r.win.h = 800;
  r.live();
  r.app->onAction(kRemoteFiles, 0, 0);
  r.items("C:\\Users\\ann\\文档", "C:\\Users\\ann",
          Json::array({FilesRig::dirItem("项目资料"), FilesRig::dirItem("photos"),
                       FilesRig::fileItem("季度报告-最终版.pdf", 3 * 1048576 + 1), FilesRig::fileItem("notes", 1023),
                       FilesRig::fileItem("backup.zip", 5LL * 1073741824)}));
  PanelLayout l = browserLayout(r.win.w, r.win.h, k96);
  // The order of these two moves matters: the first selects the row, and the second leaves the
  // list without losing that selection. The image then shows a selected row and a hovered button
  // together.
  r.app->onMouseMove(l.list.left + 60, l.firstRowTop + l.rowHeight * 2 + 5);  // selects row 2
  r.app->onMouseMove(l.buttons[1].left + 3, l.buttons[1].top + 3);           // hovers 刷新
  ASSERT_EQ(r.app->hover, kCtlRefresh);
  QImage img = render(r, "panel_listed");

  expectColor(img, l.panel.left, l.panel.top + 300, palette::border, "left edge line");
  expectColor(img, l.panel.left + 3, l.panel.top + 3, palette::panel, "panel fill");
  // No picture was set, so the area beside the panel is plain black.
  expectColor(img, l.panel.left - 3, l.panel.top + 300, palette::black, "picture area left of the panel");
  expectColor(img, l.pathField.left + 100, l.pathField.top, palette::border, "path field border");
  expectColor(img, l.pathField.right - 4, l.pathField.top + 13, palette::field, "path field");
  expectColor(img, l.buttons[0].left + 4, l.buttons[0].top + 4, palette::button, "上级");
  expectColor(img, l.buttons[1].left + 4, l.buttons[1].top + 4, palette::buttonHover, "hovered 刷新");
  expectColor(img, l.buttons[3].right - 4, l.buttons[3].bottom - 4, palette::button, "下载");
  expectColor(img, l.buttons[1].left - 3, l.buttons[1].top + 13, palette::panel, "gap between buttons");
  expectColor(img, l.list.left + 50, l.list.top, palette::border, "list border");
  // Probed close to the row's corner, where neither the name nor the size is drawn.
  expectColor(img, l.list.left + 4, l.row(0).top + 2, palette::background, "unselected row");
  expectColor(img, l.list.left + 2, l.row(2).top + 2, palette::buttonHover, "selected row");
  expectColor(img, l.list.right - 2, l.row(2).top + 2, palette::buttonHover, "selected row right end");
  // Five items fill rows 0 to 4, so row 5 is the first blank one.
  expectColor(img, l.list.left + 4, l.row(5).top + 2, palette::background, "below the last item");

  EXPECT_GT(inked(img, l.title, palette::panel), 80) << "title";
  EXPECT_GT(inked(img, l.close, palette::panel), 10) << "close";
  EXPECT_GT(inked(img, l.pathField, palette::field), 200) << "path text";
  for (int j = 0; j < 5; ++j) {
    // The selected row has its own fill. Counted against the normal background, the whole cell
    // would pass as ink.
    Color bg = j == 2 ? palette::buttonHover : palette::background;
    EXPECT_GT(inked(img, l.nameCell(j, k96), bg), 40) << "name of row " << j;
    int size = inked(img, l.sizeCell(j, k96), bg);
    if (j < 2) {
      EXPECT_EQ(size, 0) << "folders show no size";
    } else {
      EXPECT_GT(size, 20) << "size of row " << j;
    }
  }
  // Covers rows 5 to 7, one pixel in from each side so that the list border does not count.
  EXPECT_EQ(inked(img, {l.list.left + 1, l.row(5).top, l.list.right - 1, l.row(7).bottom}, palette::background), 0);
  // What is drawn is what the hit test answers.
  EXPECT_EQ(r.app->hitTest(l.list.left + 60, l.row(4).top), kCtlRow);
  EXPECT_EQ(r.app->hitTest(l.list.left + 60, l.row(5).top), kNoControl);
}

// Files on the host's clipboard: the strip above the list with its names and
// the 全部下载 button, which asks for each file by index.
TEST_F(PanelRender, ClipboardStripAboveTheList) {
  FilesRig r;
  r.win.w = 1280;
  r.win.h = 800;
  MediaSession& s = r.live();
  r.app->onAction(kRemoteFiles, 0, 0);
  r.items("C:\\", "", Json::array({FilesRig::dirItem("Users"), FilesRig::fileItem("a.txt", 10)}));
  r.sinks.back().fileMsg(Json{{"t", "clip.files"},
                              {"seq", 4},
                              {"items", Json::array({FilesRig::fileItem("季度报告.pdf", 2048),
                                                     FilesRig::fileItem("photo.jpg", 90000)})}});
  r.win.drain();
  // The last argument makes room for the strip and moves the list down. A layout taken without it
  // would probe the wrong rows.
  PanelLayout l = browserLayout(r.win.w, r.win.h, k96, true);
  r.app->onMouseMove(l.clipButton.left + 3, l.clipButton.top + 3);
  ASSERT_EQ(r.app->hover, kCtlClipDownload);
  QImage img = render(r, "panel_clip");
  expectColor(img, l.clipStrip.left + 40, l.clipStrip.top, palette::accent, "strip border");
  expectColor(img, l.clipButton.left + 6, l.clipButton.top + 12, palette::accentHover, "hovered 全部下载");
  EXPECT_GT(inked(img, l.clipText, palette::field), 100) << "names";
  EXPECT_GT(inked(img, l.clipButton, palette::accentHover), 20) << "button label";
  EXPECT_GT(inked(img, l.nameCell(0, k96), palette::background), 20) << "the list moved below the strip";

  r.app->onMouseDown(l.clipButton.left + 3, l.clipButton.top + 3, 0);
  r.app->onMouseUp(l.clipButton.left + 3, l.clipButton.top + 3, 0);
  auto gets = s.mediaOfType("file.get");
  // One click asks for both files. Indexes start at 0, so photo.jpg is 1.
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1]["idx"], 1);
  EXPECT_EQ(gets[1]["name"], "photo.jpg");
}

TEST_F(PanelRender, LoadingAndEmptyShowTheirLine) {
  FilesRig r;
  r.live();
  r.app->onAction(kRemoteFiles, 0, 0);
  PanelLayout l = browserLayout(r.win.w, r.win.h, k96);
  // A band 24 pixels high around the middle of the list, where the single status line is drawn.
  PxRect middle{l.list.left + 1, (l.list.top + l.list.bottom) / 2 - 12, l.list.right - 1,
                (l.list.top + l.list.bottom) / 2 + 12};
  // Rendered before any listing has arrived, so the panel is still waiting for its first answer.
  QImage loading = render(r, "panel_loading");
  EXPECT_GT(inked(loading, middle, palette::background), 50) << "加载中…";
  EXPECT_GT(inked(loading, l.pathField, palette::field), 100) << "此电脑";

  r.items("/empty", "/", Json::array());
  QImage empty = render(r, "panel_empty");
  EXPECT_GT(inked(empty, middle, palette::background), 50) << "（空目录）";
  // Between the top of the list and the status line nothing may be drawn, so an empty folder shows
  // no rows.
  EXPECT_EQ(inked(empty, {l.list.left + 8, l.list.top + 4, l.list.right - 8, middle.top}, palette::background), 0);
}

TEST_F(PanelRender, ScaledPanelAt144Dpi) {
  Scale s{144};
  // The App, the layout function and the painter must all get the same scale, or the drawing and
  // the probe points drift apart.
  FilesRig r(s);
  r.win.w = 1650;
  r.win.h = 1080;
  r.live();
  r.app->onAction(kRemoteFiles, 0, 0);
  r.items("/srv", "/", Json::array({FilesRig::fileItem("a.bin", 10)}));
  ScaleFn S = [&](int v) { return s.S(v); };
  PanelLayout l = browserLayout(r.win.w, r.win.h, S);
  // 144 dpi is 1.5 times 96, so 705 pixels correspond to a width of 470 at normal scale.
  EXPECT_EQ(l.panel.width(), 705);
  QImage img = render(r, "panel_144dpi", s);
  expectColor(img, l.panel.left, l.panel.top + 200, palette::border, "left edge line");
  expectColor(img, l.buttons[3].left + 6, l.buttons[3].top + 6, palette::button, "下载");
  EXPECT_GT(inked(img, l.nameCell(0, S), palette::background), 40);
}

TEST_F(PanelRender, ProgressCardFillsByPercent) {
  FilesRig r;
  r.live();
  r.sinks.back().fileMsg(Json{{"t", "file.begin"}, {"id", "9"}, {"name", "movie.mkv"}, {"size", 1000}});
  // 250 of the announced 1000 bytes give the 25% that the card shows.
  r.app->fileSink().fileChunk(buildFileChunk("9", asBytes(std::string(250, 'm'))));
  ASSERT_TRUE(r.files().progress());
  EXPECT_EQ(r.files().progress()->text, "接收 movie.mkv · 25%");
  Rect v = r.app->videoRect();
  CardLayout c = progressLayout({v.left, v.top, v.right, v.bottom}, 25, k96);
  EXPECT_EQ(c.card.left, 12);
  // The card hangs from the lower left corner of the video area, 12 pixels in and with its top 74
  // above the bottom, so it follows the window size.
  EXPECT_EQ(c.card.top, v.bottom - 74);
  // The track is 356 pixels wide, and a quarter of that is 89.
  EXPECT_EQ(c.fill.width(), 356 / 4);
  QImage img = render(r, "progress_25");
  expectColor(img, c.card.left + 3, c.card.top + 40, palette::panel, "card");
  expectColor(img, c.card.left + 100, c.card.top, palette::border, "card border");
  expectColor(img, c.fill.left + 10, c.track.top + 4, palette::accent, "filled part");
  // Ten pixels past the end of the fill, as the probe before is ten past its start, so the pair
  // shows that the colour changes with the percentage.
  expectColor(img, c.fill.right + 10, c.track.top + 4, palette::button, "rest of the track");
  expectColor(img, c.track.right - 10, c.track.top + 4, palette::button, "track end");
  EXPECT_GT(inked(img, c.text, palette::panel), 100) << "progress text";

  // Done: the card goes with the download.
  r.sinks.back().fileMsg(Json{{"t", "file.end"}, {"id", "9"}});
  // The card goes at once on file.end, unlike an upload's card, which stays for a while.
  QImage after = render(r, "progress_gone");
  expectColor(after, c.fill.left + 10, c.track.top + 4, palette::black, "no card");
}

TEST_F(PanelRender, EmptyTrackAtZeroPercent) {
  FilesRig r;
  r.live();
  // A size of 0 leaves no total to take a percentage of. The card must still appear, with an empty
  // track.
  r.sinks.back().fileMsg(Json{{"t", "file.begin"}, {"id", "9"}, {"name", "zero.bin"}, {"size", 0}});
  Rect v = r.app->videoRect();
  CardLayout c = progressLayout({v.left, v.top, v.right, v.bottom}, 0, k96);
  QImage img = render(r, "progress_0");
  // Close to the left end, where even a small fill would show first.
  expectColor(img, c.track.left + 6, c.track.top + 4, palette::button, "no fill at 0 %");
  // Ends the download so that it is not left open when the rig is torn down.
  r.sinks.back().fileMsg(Json{{"t", "file.end"}, {"id", "9"}});
}

}  // namespace
}  // namespace omb::viewer::test

// What the open file panel costs: a full paint of the remote view with the
// panel listing 2000 items and the progress card, against the same paint
// with the panel closed, measured in the same run; and the hit test that
// every mouse move runs over the panel (it copies the listing), against the
// toolbar-only hit test. Goals: panel paint <= 2 × the plain paint, one
// mouse move over the panel <= 1 ms.
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include "common/log.h"
#include "viewer/files/file_transfers.h"
#include "viewer/files/panel_layout.h"
#include "bench/viewer_ui/ui_fakes.h"
#include "viewer/ui/app.h"
#include "viewer/ui/controls.h"
#include "viewer/ui/painter.h"

using namespace omb::viewer;
using omb::viewer::bench::Link;
using omb::viewer::bench::msPer;
using omb::viewer::bench::Pic;

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qa(argc, argv);
  omb::logInit({.prefix = "bench", .toStderr = false});
  bench::Win win(1280, 800);
  Pic pic;
  Config cfg;
  SessionSink sink;
  AppDeps deps;
  deps.downloadDir = "/tmp/omb_panel_bench_unused";
  deps.startSession = [&](const std::string&, SessionSink s) {
    sink = s;
    return std::make_shared<Link>();
  };
  App app(win, pic, cfg, deps);
  app.input = "AbCdEfGhJk";
  app.doConnect();
  app.onLive();

  QImage frame(win.w, win.h, QImage::Format_RGB32);
  auto paint = [&] {
    QPainter qp(&frame);
    Painter p(qp, Scale{});
    app.paint(p);
  };
  const int n = 60;
  double plain = msPer(n, paint);
  int x = 100, y = 300;
  double hitPlain = msPer(2000, [&] { x = x == 100 ? 101 : 100, app.onMouseMove(x, y); });

  app.onAction(kRemoteFiles, 0, 0);
  omb::Json items = omb::Json::array();
  for (int i = 0; i < 2000; ++i)
    items.push_back({{"name", "文件名称-" + std::to_string(i) + ".dat"}, {"dir", i < 200}, {"size", i * 4099}, {"mtime", 0}});
  sink.fileMsg({{"t", "fs.items"}, {"path", "C:\\Users\\bench"}, {"parent", "C:\\Users"}, {"items", items}});
  app.files().scrollBrowser(150, 10);
  sink.fileMsg({{"t", "file.begin"}, {"id", "1"}, {"name", "x.bin"}, {"size", 0}});
  double withPanel = msPer(n, paint);
  auto l = omb::viewer::files::browserLayout(win.w, win.h, [](int v) { return v; });
  int px = l.list.left + 40, py = l.firstRowTop + 5;
  double hitPanel = msPer(2000, [&] {
    py = py == l.firstRowTop + 5 ? l.firstRowTop + 29 : l.firstRowTop + 5;
    app.onMouseMove(px, py);
  });
  sink.fileMsg({{"t", "file.end"}, {"id", "1"}, {"error", "bench"}});

  std::printf("paint, panel closed:                 %7.3f ms\n", plain);
  std::printf("paint, panel of 2000 items + card:   %7.3f ms  (ratio %.2f, goal <= 2)\n", withPanel, withPanel / plain);
  std::printf("mouse move over the picture:         %7.4f ms\n", hitPlain);
  std::printf("mouse move over the panel's rows:    %7.4f ms  (ratio %.1f, goal <= 1 ms)\n", hitPanel,
              hitPanel / hitPlain);
  return 0;
}

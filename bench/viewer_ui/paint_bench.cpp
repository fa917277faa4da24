// Cost of one full window paint of the remote view: a 1920×1080 picture
// stretched into the 1100×720 window with toolbar, status bar and notice,
// against copying the same picture unscaled in the same run. Goal: ≤ 4 ms.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include "bench/viewer_ui/ui_fakes.h"
#include "viewer/ui/app.h"
#include "viewer/ui/painter.h"

using namespace omb::viewer;
using omb::viewer::bench::Link;
using omb::viewer::bench::msPer;
using omb::viewer::bench::Pic;

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qa(argc, argv);
  bench::Win win(1100, 720);
  Pic pic;
  Config cfg;
  AppDeps deps;
  deps.startSession = [](const std::string&, SessionSink) { return std::make_shared<Link>(); };
  App app(win, pic, cfg, deps);
  app.input = "AbCdEfGhJk";
  app.doConnect();
  app.onLive();
  app.hasCursor = true;
  app.remoteCx = 900;
  app.remoteCy = 500;
  app.setNotice("画质：高清");

  QImage frame(win.w, win.h, QImage::Format_RGB32);
  const int n = 60;
  double paint = msPer(n, [&] {
    QPainter qp(&frame);
    Painter p(qp, Scale{});
    app.paint(p);
  });
  app.toggleFullscreen();
  double paintFull = msPer(n, [&] {
    QPainter qp(&frame);
    Painter p(qp, Scale{});
    app.paint(p);
  });
  // Baseline: the picture's bytes copied once, unscaled.
  std::vector<std::uint8_t> dst(pic.px.size());
  double copy = msPer(n, [&] { std::memcpy(dst.data(), pic.px.data(), pic.px.size()); });
  QImage src(pic.px.data(), 1920, 1080, 1920 * 4, QImage::Format_RGB32);
  double fast = msPer(n, [&] {
    QPainter qp(&frame);
    qp.drawImage(QRect(0, 61, 1100, 618), src);
  });

  std::printf("paint, remote view with bars:   %7.2f ms  (goal <= 4 ms)\n", paint);
  std::printf("paint, full screen:              %7.2f ms\n", paintFull);
  std::printf("stretch without smoothing:       %7.2f ms\n", fast);
  std::printf("baseline memcpy of the picture:  %7.2f ms\n", copy);
  std::printf("ratio paint / memcpy:            %7.1f\n", paint / copy);
  return 0;
}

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

#include "viewer/ui/app.h"
#include "viewer/ui/painter.h"

using namespace omb::viewer;

namespace {

struct Win : WindowPort {
  int w = 1100, h = 720;
  void requestRepaint() override {}
  void post(std::function<void()>) override {}
  int clientWidth() const override { return w; }
  int clientHeight() const override { return h; }
  void setFullscreen(bool) override {}
  void setMouseCapture(bool) override {}
  std::string clipboardText() override { return {}; }
  std::string chooseFile(const std::string&) override { return {}; }
  void destroy() override {}
};

struct Link : SessionLink {
  void sendRaw(const std::string&) override {}
  void close() override {}
  int screenW() const override { return 1920; }
  int screenH() const override { return 1080; }
  std::uint64_t bytesReceived() const override { return 0; }
};

struct Pic : PictureSource {
  std::vector<std::uint8_t> px;
  Pic() : px(1920 * 1080 * 4) {
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 11));
  }
  void withPicture(const std::function<void(const std::uint8_t*, int, int)>& fn) const override {
    fn(px.data(), 1920, 1080);
  }
  void size(int& w, int& h) const override {
    w = 1920;
    h = 1080;
  }
};

double msPer(int n, const std::function<void()>& fn) {
  fn();  // warm caches and font lookups
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qa(argc, argv);
  Win win;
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

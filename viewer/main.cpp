// The viewer: one window to connect by code, see the remote desktop and
// work it, plus unattended self-test options.
#include <QApplication>
#include <QIcon>
#include <QTimer>

#include <string>
#include <thread>

#include "common/log.h"
#include "common/rtc/event_loop.h"
#include "viewer/config/config.h"
#include "viewer/config/options.h"
#include "viewer/config/startup.h"
#include "viewer/decode/canvas.h"
#include "viewer/decode/frame_decoder.h"
#include "viewer/discover/discover.h"
#include "viewer/ui/app.h"
#include "viewer/audio/sound_player.h"
#include "viewer/ui/canvas_picture.h"
#include "viewer/ui/main_window.h"
#include "viewer/ui/session_wiring.h"

using namespace omb::viewer;

int main(int argc, char** argv) {
  // Qt removes its own arguments from argv; the options are read first.
  Options opts = scanOptions(argc, argv);
  std::filesystem::path dataDir = appDataDir();
  startLog(dataDir);
  Config cfg = loadConfig(dataDir, exeDir());

  QApplication qapp(argc, argv);
  // The icon the package installs into the icon theme.
  QApplication::setWindowIcon(QIcon::fromTheme("ombervale"));
  Canvas canvas;
  MainWindow window;
  WindowPort& port = window.port();
  // File chunks go to the App's transfers; set once the App exists, before
  // any session can deliver one.
  SessionSink fileSink;
  FrameDecoder decoder(canvas, DecoderHooks{.repaint = [&port] { port.requestRepaint(); },
                                            .onFileChunk = [&fileSink](omb::ByteView b) { fileSink.fileChunk(b); }});
  CanvasPicture picture(canvas);
  SelfTests selfTests{opts.upload, opts.download, opts.ls, opts.mouse};

  // Every peer connection's callbacks run on this one thread.
  PeerFactory peers = rtcPeerFactory(std::make_shared<omb::rtc::EventLoop>());
  App* appPtr = nullptr;
  SoundPlayer sound;  // outlives the App, which stops it
  AppDeps deps;
  deps.sound = &sound;
  deps.startSession = [&](const std::string& code, SessionSink sink) {
    return startSession(code, std::move(sink), cfg, decoder, peers, appPtr);
  };
  deps.autoServer = [](std::string_view s) { return autoServer(s); };
  deps.displayServer = [](std::string_view s) { return displayServer(s); };
  deps.frames = [&decoder] { return decoder.frames(); };
  deps.stopDecoder = [&decoder] { decoder.stopH264(); };
  deps.onLive = [&] { runSelfTests(selfTests, appPtr); };
  App app(port, picture, cfg, std::move(deps));
  appPtr = &app;
  fileSink = app.fileSink();
  window.attach(&app);
  window.show();

  if (!opts.connect.empty()) {
    app.input = sanitizeCode(opts.connect);
    QTimer::singleShot(300, &qapp, [&app] { app.doConnect(); });
  }
  // Off the window thread: encoding a large picture takes a while.
  std::thread snapTask;
  if (!opts.snap.empty()) {
    QTimer::singleShot(5000, &qapp, [&snapTask, &canvas, path = opts.snap] {
      snapTask = std::thread([&canvas, path] {
        std::string err = snapshot(canvas, path);
        if (err.empty()) {
          omb::logf("截图已保存: {}", path);
        } else {
          omb::logf("截图失败: {}", err);
        }
      });
    });
  }
  int rc = qapp.exec();
  app.quit();
  window.attach(nullptr);
  if (snapTask.joinable()) snapTask.join();
  return rc;
}

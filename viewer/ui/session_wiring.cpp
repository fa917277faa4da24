#include "viewer/ui/session_wiring.h"

#include <QTimer>

#include "common/log.h"
#include "common/message.h"
#include "viewer/config/options.h"

namespace omb::viewer {

std::shared_ptr<SessionLink> startSession(const std::string&, SessionSink, Config&, FrameDecoder&, App*) {
  return nullptr;
}

namespace {

// One mouse message with only the remote pixel, as the self-test sends it.
void sendSelfTestMouse(App* app, const char* act, int x, int y) {
  SessionLink* s = app->session();
  if (!s) return;
  Json m = {{"t", "mouse"}, {"act", act}, {"px", x}, {"py", y}, {"it", app->now()}};
  if (std::string_view(act) != "move") m["btn"] = 0;
  if (auto text = encodeJSON(m)) s->sendRaw(*text);
}

}  // namespace

void runSelfTests(SelfTests& t, App* app) {
  if (!app) return;
  if (!t.mouse.empty()) {
    auto [x, y] = parseMousePoint(t.mouse);
    t.mouse.clear();
    // Timers on the window thread: the session is read where it lives.
    QTimer::singleShot(1500, [app, x, y] {
      logf("自测鼠标：移动到远端 ({},{}) 并单击", x, y);
      sendSelfTestMouse(app, "move", x, y);
      QTimer::singleShot(200, [app, x, y] {
        sendSelfTestMouse(app, "down", x, y);
        QTimer::singleShot(60, [app, x, y] { sendSelfTestMouse(app, "up", x, y); });
      });
    });
  }
  // Listing, upload and download belong to the file panel.
  t.ls.clear();
  t.upload.clear();
  t.download.clear();
}

}  // namespace omb::viewer

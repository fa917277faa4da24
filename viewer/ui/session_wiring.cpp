/*
 * Connects a Session to the window and schedules the self-test actions. startSession() copies the
 * sink into the session's callbacks, fills the settings from the config, connects, and returns the
 * session wrapped as a SessionLink. The self-tests run on timers and drive the App's current
 * session and its file transfers.
 */
#include "viewer/ui/session_wiring.h"

#include <utility>

#include <QTimer>

#include "common/log.h"
#include "common/message.h"
#include "viewer/config/config.h"
#include "viewer/config/options.h"
#include "viewer/files/file_names.h"
#include "viewer/files/file_transfers.h"
#include "viewer/session/session.h"

namespace omb::viewer {

namespace {

// The session behind the window's view of it.
class SessionAdapter : public SessionLink {
 public:
  explicit SessionAdapter(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  void sendRaw(const std::string& json) override { s_->sendRaw(json); }
  void close() override { s_->Close(); }
  int screenW() const override { return s_->scrW(); }
  int screenH() const override { return s_->scrH(); }
  std::uint64_t bytesReceived() const override { return s_->bytes(); }
  bool sendMediaText(const std::string& json) override { return s_->sendMediaBinaryText(json); }
  bool sendMediaBinary(ByteView msg) override { return s_->sendMediaBinary(msg); }

 private:
  // Shared ownership keeps the session alive for as long as the window holds the adapter.
  std::shared_ptr<Session> s_;
};

}  // namespace

std::shared_ptr<SessionLink> startSession(const std::string& code, SessionSink sink, Config& cfg,
                                          FrameDecoder& decoder, const PeerFactory& peers, App* app,
                                          const SessionTweak& tweak) {
  SessionEvents ev;
  // Each callback holds its own copy of the sink, so none depends on this call's arguments after
  // it returns.
  ev.error = [sink](std::string t) { sink.error(std::move(t)); };
  ev.live = [sink] { sink.live(); };
  ev.notice = [sink](Json m) { sink.notice(std::move(m)); };
  ev.stat = [sink](Json m) { sink.stat(std::move(m)); };
  ev.closed = [sink] { sink.closed(); };
  ev.tickStats = [sink] { sink.tickStats(); };
  ev.hostName = [sink](std::string n) { sink.hostName(std::move(n)); };
  ev.direct = [sink](bool on) { sink.direct(on); };
  ev.relay = [sink](bool on) { sink.relay(on); };
  ev.cursor = [sink](double x, double y) { sink.cursor(x, y); };
  ev.lanNote = [sink](std::string t) { sink.lanNote(std::move(t)); };
  ev.repaint = [sink] { sink.repaint(); };
  ev.fileMsg = [sink](Json m) { sink.fileMsg(m); };
  ev.audio = [sink](Bytes m) { sink.audio(m); };
  // Captures the raw pointer, so the App must outlive the session's use of this callback. The two
  // values are loaded separately and need not belong to the same moment.
  if (app) ev.rates = [app] { return std::make_pair(app->fps.load(), app->kbps.load()); };

  SessionSettings st;
  st.server = cfg.Server;
  st.tls = {cfg.TLSCAFile, cfg.TLSPin};
  // No public STUN servers: host candidates reach the LAN, the relay the rest.
  st.peerFactory = peers;
  // Runs after the config values are in place, so a tweak can override them.
  if (tweak) tweak(st);
  auto s = Session::create(code, std::move(st), std::move(ev), &decoder);
  // When no session is created the caller gets null, and Connect() is not reached.
  if (!s) return nullptr;
  s->Connect();
  return std::make_shared<SessionAdapter>(std::move(s));
}

namespace {

// One mouse message with only the remote pixel, as the self-test sends it.
void sendSelfTestMouse(App* app, const char* act, int x, int y) {
  SessionLink* s = app->session();
  // The session can be gone by the time a timer fires; the step is then skipped.
  if (!s) return;
  Json m = {{"t", "mouse"}, {"act", act}, {"px", x}, {"py", y}, {"it", app->now()}};
  // string_view compares the characters, not the pointers. Only down and up carry a button, 0 for
  // left.
  if (std::string_view(act) != "move") m["btn"] = 0;
  if (auto text = encodeJSON(m)) s->sendRaw(*text);
}

}  // namespace

// Each request is emptied as it is scheduled, so a second call does not repeat it. The timers copy
// the values they need from t but keep the raw app pointer, which must stay valid until they have
// fired.
void runSelfTests(SelfTests& t, App* app) {
  if (!app) return;
  if (!t.mouse.empty()) {
    auto [x, y] = parseMousePoint(t.mouse);
    t.mouse.clear();
    // Timers on the window thread: the session is read where it lives.
    QTimer::singleShot(t.mouseDelay, [app, x, y] {
      logf("自测鼠标：移动到远端 ({},{}) 并单击", x, y);
      sendSelfTestMouse(app, "move", x, y);
      // The press follows the move by 200 ms and the release comes 60 ms later, 260 ms after the
      // move.
      QTimer::singleShot(200, [app, x, y] {
        sendSelfTestMouse(app, "down", x, y);
        QTimer::singleShot(60, [app, x, y] { sendSelfTestMouse(app, "up", x, y); });
      });
    });
  }
  if (!t.ls.empty()) {
    std::string path = std::exchange(t.ls, {});
    QTimer::singleShot(t.lsDelay, [app, path] {
      if (app->session()) app->files().openBrowser(path);
    });
  }
  if (!t.upload.empty() || !t.download.empty()) {
    std::string up = std::exchange(t.upload, {}), down = std::exchange(t.download, {});
    int downDelay = t.downloadDelay;
    QTimer::singleShot(t.uploadDelay, [app, up, down, downDelay] {
      if (!up.empty()) {
        logf("自测上传: {}", up);
        app->files().startUploadTo(up, "");
      }
      if (down.empty()) return;
      // The download delay starts when the upload timer fires, even with no upload: delays of 1000
      // and 3000 start the download after about 4000 ms. It does not wait for the upload to
      // finish.
      QTimer::singleShot(downDelay, [app, down] {
        logf("自测下载: {}", down);
        app->files().downloadFile(down, files::remoteBaseName(down), 0);
      });
    });
  }
}

}  // namespace omb::viewer

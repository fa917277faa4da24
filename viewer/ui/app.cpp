/*
 * Keeps the viewer's UI state and brings session events to it. Most SessionSink methods post a
 * task to the window, where it is dropped if its serial is no longer current; frame counts,
 * repaints, file data and audio are handled on the calling thread instead. A hub shared with the
 * sinks holds the App pointer under a lock, so a sink may outlive the App. In the other direction
 * hitTest turns a point into a control id and onAction carries it out. Mode 1 is the remote view,
 * which stays up after a lost session until the user reconnects or disconnects.
 */
#include "viewer/ui/app.h"

#include <chrono>
#include <ctime>

#include <fmt/chrono.h>

#include "common/code.h"
#include "common/log.h"
#include "common/text.h"
#include "viewer/files/file_names.h"
#include "viewer/files/file_transfers.h"
#include "viewer/files/panel_layout.h"
#include "viewer/ui/clip_peer.h"
#include "viewer/ui/controls.h"
#include "viewer/ui/file_panel.h"
#include "viewer/ui/layout.h"
#include "viewer/ui/quality.h"

namespace omb::viewer {

// Puts a space before the fifth and the eighth character: "ABCDEFGHIJ" becomes "ABCD EFG HIJ".
// Shorter input gets only the spaces it reaches.
std::string groupCode(std::string_view c) {
  std::string out;
  out.reserve(c.size() + 2);
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (i == 4 || i == 7) out.push_back(' ');
    out.push_back(c[i]);
  }
  return out;
}

// ---- SessionSink: hand every event to the window thread ----

void SessionSink::withApp(const std::function<void(App&)>& fn) const {
  // The lock is held while fn runs, so the App's destructor waits for it. fn runs on the caller's
  // thread and should stay short.
  if (!hub_) return;
  std::lock_guard lk(hub_->mu);
  if (hub_->app) fn(*hub_->app);
}

// The serial is copied into the task and checked when the task runs, not when it is posted,
// because the user may start another session in between.
void SessionSink::run(std::function<void(App&)> fn) const {
  std::uint64_t serial = serial_;
  withApp([&](App& app) {
    App* a = &app;
    app.window().post([a, serial, fn = std::move(fn)] {
      if (a->isCurrent(serial)) fn(*a);
    });
  });
}

void SessionSink::error(std::string text) const {
  run([t = std::move(text)](App& a) { a.setError(t); });
}
void SessionSink::live() const {
  run([](App& a) { a.onLive(); });
}
void SessionSink::notice(Json msg) const {
  run([m = std::move(msg)](App& a) { a.onNotice(m); });
}
void SessionSink::stat(Json msg) const {
  run([m = std::move(msg)](App& a) { a.onStat(m); });
}
// Bypasses run because onSessionClosed needs the serial and does the check itself.
void SessionSink::closed() const {
  std::uint64_t serial = serial_;
  withApp([serial](App& app) {
    App* a = &app;
    app.window().post([a, serial] { a->onSessionClosed(serial); });
  });
}
void SessionSink::tickStats() const {
  run([](App& a) { a.tickStats(); });
}
void SessionSink::hostName(std::string name) const {
  run([n = std::move(name)](App& a) {
    a.hostName = n;
    a.window().requestRepaint();
  });
}
void SessionSink::direct(bool on) const {
  run([on](App& a) {
    a.direct = on;
    a.window().requestRepaint();
  });
}
void SessionSink::relay(bool on) const {
  run([on](App& a) {
    a.relay = on;
    // Relay and direct exclude each other in the display, so switching relay on clears direct;
    // switching it off leaves direct as it was.
    if (on) a.direct = false;
    a.window().requestRepaint();
  });
}
void SessionSink::cursor(double x, double y) const {
  run([x, y](App& a) {
    // A negative coordinate hides the cursor; the last position is kept but not marked as valid.
    a.hasCursor = x >= 0 && y >= 0;
    if (a.hasCursor) {
      a.remoteCx = x;
      a.remoteCy = y;
    }
    a.window().requestRepaint();
  });
}
void SessionSink::lanNote(std::string text) const {
  run([t = std::move(text)](App& a) {
    a.lanNote = t;
    a.window().requestRepaint();
  });
}
// Counts on the calling thread to avoid posting a task for each frame. Relaxed order is enough, as
// the total guards no other data.
void SessionSink::frameShown() const {
  withApp([](App& a) { a.frames.fetch_add(1, std::memory_order_relaxed); });
}
void SessionSink::repaint() const {
  withApp([](App& a) { a.window().requestRepaint(); });
}
// Clipboard messages go to the window thread alone. The rest go straight to the file panel, and
// "file.saved" is additionally posted for the clipboard peer.
void SessionSink::fileMsg(const Json& msg) const {
  std::string t = msgType(msg);
  if (t.starts_with("clip.")) {
    run([msg](App& a) { a.onClipMsg(msg); });
    return;
  }
  withApp([&](App& a) { a.files().onFileMsg(msg); });
  // A copied picture waits for its upload to land.
  if (t == "file.saved")
    run([id = strField(msg, "id"), name = strField(msg, "name"), err = strField(msg, "error")](App& a) {
      a.onUploadSaved(id, name, err);
    });
}
void SessionSink::fileChunk(ByteView msg) const {
  withApp([&](App& a) { a.files().onFileChunk(msg); });
}

void SessionSink::audio(ByteView msg) const {
  withApp([&](App& a) {
    // Nothing is posted here, so the serial is checked on the spot; sound from a replaced session
    // is dropped.
    if (a.isCurrentSink(serial_)) a.onAudio(msg);
  });
}

// ---- App ----

// The App as its clipboard peer sees it.
struct App::ClipRole final : ClipPeerHost {
  App& a;
  explicit ClipRole(App& app) : a(app) {}
  std::string localText() override { return a.win_.clipboardFull(); }
  std::optional<Bytes> localImage() override { return a.win_.clipboardImagePng(); }
  std::string uploadImage(Bytes png, std::string& why) override {
    why.clear();
    // Without a live session both the result and why are empty, so no reason is reported.
    if (!a.live()) return {};
    // Named by the time of the copy; the host keeps both of two same names.
    std::time_t secs = std::time_t(a.now() / 1000);
    std::string name = fmt::format("剪贴板图片 {:%Y%m%d-%H%M%S}.png", fmt::localtime(secs));
    return a.files().startUploadData(name, std::move(png), "", why);
  }
  void hostFiles(std::vector<files::browseItem> items) override { a.files().setClipFiles(std::move(items)); }
  void fetchPicture(const std::string& name) override { a.files().fetchClipPicture(name); }
  void setLocalImage(const Bytes& png) override { a.win_.setClipboardImagePng(png); }
  void setLocalText(const std::string& text) override { a.win_.setClipboardText(text); }
  bool focused() override { return a.win_.hasFocus(); }
  // False tells the peer that nothing was sent because no session is live.
  bool send(const Json& m) override {
    if (!a.live()) return false;
    a.sendRaw(m);
    return true;
  }
  void notice(const std::string& text) override { a.setNotice(text); }
};

App::App(WindowPort& win, const PictureSource& picture, Config& c, AppDeps deps, Scale scale)
    : cfg(c), win_(win), picture_(picture), deps_(std::move(deps)), scale_(scale) {
  if (!cfg.LastID.empty()) input = cfg.LastID;
  caretAt = now();
  WindowPort* w = &win_;
  files::FileUiHooks ui{
      .notice = [this](const std::string& t) { setNotice(t); },
      .repaint = [w] { w->requestRepaint(); },
      // Queued: a modal box must not run inside a session callback.
      .warningBox =
          [w](const std::string& title, const std::string& text) {
            w->post([w, title, text] { w->warningBox(title, text); });
          },
      .clock = deps_.clock,
      // From the session thread; the clipboard is the window's.
      .clipPicture =
          [this, w](Bytes png) {
            // Copies of the task share one picture instead of duplicating its bytes.
            auto shared = std::make_shared<Bytes>(std::move(png));
            // Taken when the picture arrives, so one that belongs to a session replaced before the
            // task runs is discarded.
            std::uint64_t serial = sinkSerial_.load();
            w->post([this, shared, serial] {
              if (isCurrent(serial)) onHostPicture(*shared);
            });
          },
  };
  files_ = std::make_unique<FilePanel>(std::move(ui),
                                       deps_.downloadDir.empty() ? files::downloadDir() : deps_.downloadDir);
  // ClipPeer is built on a reference to the role, so the role has to exist first.
  clipRole_ = std::make_unique<ClipRole>(*this);
  clip_ = std::make_unique<ClipPeer>(*clipRole_);
  // Published last: from here on sinks can reach the App, and files_ and clip_ must already be
  // there.
  hub_->app = this;
}

void App::onClipMsg(const Json& msg) {
  // The setting is passed on before each clipboard event, so a change saved in the settings
  // applies from the next event without a separate notification.
  clip_->setEnabled(cfg.ClipSync);
  clip_->fromHost(msg);
}

void App::onHostPicture(const Bytes& png) {
  clip_->setEnabled(cfg.ClipSync);
  clip_->pictureFromHost(png);
}

void App::onUploadSaved(const std::string& id, const std::string& name, const std::string& err) {
  clip_->setEnabled(cfg.ClipSync);
  clip_->uploadSaved(id, name, err);
}

void App::onLocalClipboard() {
  clip_->setEnabled(cfg.ClipSync);
  clip_->localChanged();
}

// Waits for any sink call still inside withApp; later calls find a null pointer and do nothing.
App::~App() {
  std::lock_guard lk(hub_->mu);
  hub_->app = nullptr;
}

std::int64_t App::now() const {
  return (deps_.clock ? *deps_.clock : systemClock()).nowMs();
}

std::uint64_t App::framesShown() const {
  if (deps_.frames) return deps_.frames();
  return static_cast<std::uint64_t>(frames.load(std::memory_order_relaxed));
}

// Does nothing without a session, and a message that cannot be encoded is dropped silently.
void App::sendRaw(const Json& msg) {
  if (!sess_) return;
  if (auto text = encodeJSON(msg)) sess_->sendRaw(*text);
}

Rect App::videoRect() const {
  return viewer::videoRect(scale_, win_.clientWidth(), win_.clientHeight(), mode == 1, fullscreen);
}

// The tests follow what lies on top: the reconnect button, then the file browser, then the
// toolbar, which takes no clicks in fullscreen. Outside the remote view an open settings panel
// hides the connect controls from the test.
int App::hitTest(int x, int y) const {
  const Scale& s = scale_;
  int W = win_.clientWidth(), H = win_.clientHeight();
  if (mode == 1) {
    if (!sess_ && !lostMsg.empty() && lostLayout(s, videoRect()).button.contains(x, y)) return kReconnect;
    if (int id = browserHit(x, y); id != kNoControl) return id;
    if (fullscreen) return kNoControl;
    ToolbarLayout t = toolbarLayout(s, W);
    if (t.disconnect.contains(x, y)) return kDisconnect;
    if (t.fullscreen.contains(x, y)) return kFullscreen;
    if (t.sendFile.contains(x, y)) return kSendFile;
    if (t.remoteFiles.contains(x, y)) return kRemoteFiles;
    if (t.quality.contains(x, y)) return kQuality;
    if (t.sound.contains(x, y)) return kSound;
    return kNoControl;
  }
  if (sett) {
    SettingsLayout p = settingsLayout(s, W, H);
    if (p.save.contains(x, y)) return kSave;
    if (p.cancel.contains(x, y)) return kCancel;
    if (p.clipRow.contains(x, y)) return kClipSync;
    return kNoControl;
  }
  ConnectLayout c = connectLayout(s, W, H);
  if (c.box.contains(x, y)) return kCodeBox;
  if (c.button.contains(x, y)) return kConnect;
  if (c.settings.contains(x, y)) return kSettings;
  return kNoControl;
}

void App::onAction(int id, int x, int y) {
  switch (id) {
    case kDisconnect: {
      // A chosen disconnect returns to the connect screen, also from the
      // connection-lost card.
      if (!lostMsg.empty() && !sess_) errMsg = lostMsg;
      std::shared_ptr<SessionLink> old = std::move(sess_);
      if (old) {
        old->close();
        connMsg.clear();
      }
      leaveRemoteView();
      break;
    }
    case kFullscreen:
      toggleFullscreen();
      break;
    case kSendFile:
    case kRemoteFiles:
    case files::kCtlUp:
    case files::kCtlRefresh:
    case files::kCtlUploadHere:
    case files::kCtlClose:
    case files::kCtlDownload:
    case files::kCtlClipDownload:
      browserAction(id);
      break;
    case files::kCtlRow: {
      int item = -1;
      // All rows share one control id, so a second hit test is needed to learn which item lies
      // under the point.
      if (browserHit(x, y, &item) == files::kCtlRow) files().setSelection(item);
      break;
    }
    case kQuality:
      // Wraps from the last level back to 0.
      qLevel = (qLevel + 1) % kQualityLevels;
      pushCtrl();
      break;
    case kSound:
      cfg.Sound = !cfg.Sound;
      cfg.save();
      applySound();
      repaint();
      break;
    case kConnect:
      doConnect();
      break;
    case kSettings: {
      // The panel edits server and clipSync, copies of the configuration, so cancelling only has
      // to close it.
      bool isAuto = deps_.autoServer ? deps_.autoServer(cfg.Server) : false;
      server = isAuto ? "auto" : cfg.Server;
      clipSync = cfg.ClipSync;
      sett = true;
      focus = 2;
      break;
    }
    case kCodeBox:
      focus = 1;
      caretOn = true;
      caretAt = now();
      break;
    case kSave:
      saveSettings();
      break;
    case kClipSync:
      clipSync = !clipSync;
      break;
    case kCancel:
      sett = false;
      focus = 0;
      break;
    case kReconnect:
      if (!sess_) {
        // Reconnect uses the code of the last attempt, even if the input has been edited since.
        if (!connCode.empty()) input = connCode;
        doConnect();
      }
      break;
    default:
      break;
  }
  repaint();
}

void App::saveSettings() {
  std::string v(trimSpace(server));
  bool isAuto = deps_.autoServer ? deps_.autoServer(v) : v.empty();
  if (isAuto) {
    v = kDefaultServer;
  } else if (v.find("://") == std::string::npos) {
    v = "http://" + v;
  }
  cfg.Server = v;
  if (cfg.ClipSync != clipSync) {
    if (clipSync) {
      logf("剪贴板同步已开启");
    } else {
      logf("剪贴板同步已关闭");
    }
  }
  cfg.ClipSync = clipSync;
  cfg.save();
  sett = false;
  focus = 0;
  logf("服务器已设置为 {}", v);
}

// Resets what belongs to the remote view only. Callers deal with sess_ and errMsg themselves, so
// an error text survives the switch to the connect screen.
void App::leaveRemoteView() {
  if (fullscreen) toggleFullscreen();
  sessionGone();
  mode = 0;
  lostMsg.clear();
  direct = relay = false;
  hasCursor = false;
  if (capturing) {
    win_.setMouseCapture(false);
    capturing = false;
  }
}

void App::doConnect() {
  std::string code(trimSpace(input));
  // An invalid code returns before anything is touched, so a running session goes on.
  if (!validCode(code)) {
    setError("连接码是 10 位字母或数字");
    return;
  }
  std::shared_ptr<SessionLink> old = std::move(sess_);
  if (old) {
    old->close();
    sessionGone();
  }
  connCode = code;
  errMsg.clear();
  lostMsg.clear();
  hover = 0;
  hostName.clear();
  cfg.LastID = code;
  cfg.save();
  // The new serial makes queued events of the old session stale, including its closed event, which
  // would otherwise reset the new sess_. sinkSerial_ carries the same number for code on the
  // session threads.
  ++serial_;
  sinkSerial_ = serial_;
  // The byte baseline of the rates belongs to the session.
  statBytes_ = 0;
  connMsg = "正在连接 " + code + " …";
  if (deps_.startSession) sess_ = deps_.startSession(code, SessionSink(hub_, serial_));
  // Also runs when the start failed: the panel then gets a null session and lets go of the old
  // one.
  files_->setSession(sess_);
  if (!sess_) setError("连接失败");
  repaint();
}

void App::setError(std::string text) {
  errMsg = std::move(text);
  errAt = now();
  // In the remote view the same text becomes the reason on the connection-lost card.
  if (mode == 1) lostMsg = errMsg;
  logf("错误：{}", errMsg);
  repaint();
}

void App::setNotice(std::string text) {
  notices_.set(std::move(text), now());
  repaint();
}

void App::onNotice(const Json& msg) {
  std::string t = msgType(msg);
  if (t.starts_with("auth.")) {
    onAuth(msg);
  } else if (t == "toast") {
    std::string text = strField(msg, "msg");
    // The host has no sound for us: say so on the toggle and stop waiting.
    if (text.starts_with("远端声音不可用") || text.starts_with("声音只在直连通道上可用")) {
      soundNote = text;
      if (deps_.sound) deps_.sound->stop();
    }
    setNotice(std::move(text));
  } else if (t == "session.uipi") {
    setNotice("对方前台是管理员窗口，普通权限下无法操作（需以管理员运行被控端）");
  } else if (t == "session.locked") {
    setNotice("对方桌面已锁定，解锁后画面会自动恢复");
  } else if (t == "session.paused") {
    std::string m = strField(msg, "msg");
    setNotice(m.empty() ? "对方桌面已锁定或会话断开" : m);
  }
  repaint();
}

void App::onStat(const Json& msg) {
  // A missing or non-numeric field keeps its previous value; reading it unchecked could throw.
  auto num = [&](const char* k) { return msg.contains(k) && msg[k].is_number(); };
  if (num("fps")) fps = msg["fps"].get<double>();
  if (num("kbps")) kbps = msg["kbps"].get<double>();
  if (num("w") && num("h")) {
    double w = msg["w"].get<double>(), h = msg["h"].get<double>();
    if (w > 0 && h > 0) stats = fmt::format("{:.0f}×{:.0f}", w, h);
  }
  repaint();
}

void App::onLive() {
  mode = 1;
  lostMsg.clear();
  errMsg.clear();
  if (cfg.Sound) applySound();
  // The setting goes first so that connected() already acts on the current choice.
  clip_->setEnabled(cfg.ClipSync);
  clip_->connected();
  repaint();
  if (deps_.onLive) deps_.onLive();
}

void App::onSessionClosed(std::uint64_t serial) {
  // A late event from a replaced session must not tear down the one that followed it.
  if (!isCurrent(serial)) return;
  sess_.reset();
  lanNote.clear();
  if (fullscreen) toggleFullscreen();
  sessionGone();
  if (capturing) {
    win_.setMouseCapture(false);
    capturing = false;
  }
  if (mode == 1) {
    // The remote view stays, under the connection-lost card, until the
    // user reconnects or disconnects.
    if (lostMsg.empty()) lostMsg = "连接已关闭";
    errAt = now();
  } else if (errMsg.empty()) {
    errMsg = "连接失败";
  }
  direct = relay = false;
  repaint();
}

void App::tickStats() {
  std::int64_t t = now();
  std::uint64_t f = framesShown();
  // The first tick only sets the baselines, as there is no interval to measure yet.
  if (!statStarted_) {
    statStarted_ = true;
    statAt_ = t;
    statFrames_ = f;
    return;
  }
  double secs = (t - statAt_) / 1000.0;
  // Too short an interval is skipped without moving the baselines, so its time and frames count in
  // the next one.
  if (secs < 0.9) return;
  // A frame counter that went backwards gives 0; the unsigned subtraction would otherwise wrap to
  // a huge rate.
  fps = f >= statFrames_ ? static_cast<double>(f - statFrames_) / secs : 0;
  if (sess_) {
    std::uint64_t b = sess_->bytesReceived();
    // A counter below the baseline means a new session's counter.
    if (b < statBytes_) statBytes_ = 0;
    // Bytes to kilobits per second: 250000 new bytes in 1.0 s give 250000 * 8 / 1000 / 1.0 = 2000.
    kbps = static_cast<double>(b - statBytes_) * 8 / 1000 / secs;
    statBytes_ = b;
  }
  statAt_ = t;
  statFrames_ = f;
  repaint();
}

void App::onTimer() {
  std::int64_t t = now();
  // The caret flips once more than 500 ms have passed, and repaints only when a field has focus or
  // the settings are open.
  if (t - caretAt > 500) {
    caretAt = t;
    caretOn = !caretOn;
    if (focus != 0 || sett) repaint();
  }
  if (notices_.expiring(t)) repaint();
  checkSound();
  // The progress card moves while a transfer runs, and goes once it ends.
  if (files().tick() || files().progress()) repaint();
}

// Kinds 0 and 2 ask the host for a refresh and kind 1 pauses the stream; other kinds only repaint.
void App::onSize(int kind) {
  if (sess_) {
    if (kind == 0 || kind == 2) sendRaw({{"t", "refresh"}});
    if (kind == 1) sendRaw({{"t", "stream.pause"}});
  }
  repaint();
}

void App::toggleFullscreen() {
  fullscreen = !fullscreen;
  win_.setFullscreen(fullscreen);
  repaint();
}

void App::quit() {
  if (quitDone_) return;
  // Set before the teardown, so a nested call during it returns at once. The session is closed
  // before the decoder stops, and the window goes last.
  quitDone_ = true;
  std::shared_ptr<SessionLink> old = std::move(sess_);
  if (old) old->close();
  files_->setSession(nullptr);
  if (deps_.stopDecoder) deps_.stopDecoder();
  win_.destroy();
}

void App::pushCtrl() {
  if (sess_) {
    // ctrlMessage yields text while sendRaw takes an object, hence the parse. If it fails, the
    // refresh is still sent.
    if (auto m = parseObject(ctrlMessage(qLevel))) sendRaw(*m);
    sendRaw({{"t", "refresh"}});
  }
  setNotice("画质：" + std::string(qualityLevel(qLevel).name));
  repaint();
}

}  // namespace omb::viewer

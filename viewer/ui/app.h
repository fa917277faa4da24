#pragma once
// The viewer's one application object: screen state, controls, actions,
// keyboard and mouse handling. Every method runs on the window thread
// unless it says otherwise; session tasks reach it through `SessionSink`,
// which hands each event to the window thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/clock.h"
#include "common/message.h"
#include "viewer/config/config.h"
#include "viewer/ui/geometry.h"
#include "viewer/ui/notice.h"
#include "viewer/ui/ports.h"

namespace omb::viewer {

class App;
class FilePanel;
class ClipPeer;
class Painter;

namespace files {
class FileTransfers;
struct PanelLayout;
}

// Events of one session, callable from any thread; each runs later on the
// window thread and is ignored once that session is no longer the current
// one.
// Outlives the App so that late session events after the App is gone
// find nothing to call.
struct SinkHub {
  std::mutex mu;
  App* app = nullptr;
};

class SessionSink {
 public:
  SessionSink() = default;
  SessionSink(std::shared_ptr<SinkHub> hub, std::uint64_t serial) : hub_(std::move(hub)), serial_(serial) {}

  void error(std::string text) const;
  void live() const;
  void notice(Json msg) const;
  void stat(Json msg) const;
  void closed() const;
  void tickStats() const;
  void hostName(std::string name) const;
  void direct(bool on) const;
  void relay(bool on) const;
  // A negative position hides the remote cursor.
  void cursor(double x, double y) const;
  void lanNote(std::string text) const;
  void frameShown() const;  // any thread, counted at once
  void repaint() const;
  // File traffic, handled at once on the delivering thread so that a
  // download's chunks find the file its "file.begin" created.
  void fileMsg(const Json& msg) const;
  void fileChunk(ByteView msg) const;
  // A sound message, handed on at once on the delivering thread.
  void audio(ByteView msg) const;

 private:
  // Calls `fn` with the App under the hub's lock while it exists.
  void withApp(const std::function<void(App&)>& fn) const;
  void run(std::function<void(App&)> fn) const;
  std::shared_ptr<SinkHub> hub_;
  std::uint64_t serial_ = 0;
};

struct AppDeps {
  Clock* clock = nullptr;  // none: the system clock
  // Creates and starts a session for `code`; nothing on failure.
  std::function<std::shared_ptr<SessionLink>(const std::string& code, SessionSink sink)> startSession;
  // Pictures shown so far; the App's own `frames` counter when empty.
  std::function<std::uint64_t()> frames;
  std::function<bool(std::string_view server)> autoServer;
  std::function<std::string(std::string_view server)> displayServer;
  std::function<void()> onLive;       // self-tests of the first live view
  std::function<void()> stopDecoder;  // on quit
  std::string downloadDir;  // where downloads go; the user's download folder when empty
  SoundPort* sound = nullptr;  // none: the sound toggle only asks the host
};

struct Mods {
  bool ctrl = false, shift = false, alt = false, meta = false;
};

class App {
 public:
  // `cfg` is saved when a connection starts and when settings are saved.
  App(WindowPort& win, const PictureSource& picture, Config& cfg, AppDeps deps, Scale scale = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Drawing and controls.
  void paint(Painter& p) const;
  int hitTest(int x, int y) const;
  void onAction(int id, int x, int y);
  Rect videoRect() const;

  // Screens and session events.
  void doConnect();
  void setError(std::string text);
  void setNotice(std::string text);  // any thread
  NoticeState noticeState() const { return notices_.state(); }
  void onNotice(const Json& msg);
  void onStat(const Json& msg);
  void onLive();
  void onSessionClosed(std::uint64_t serial);
  void tickStats();
  void onTimer();
  void onSize(int kind);  // 0 restored, 1 minimised, 2 maximised
  void toggleFullscreen();
  void quit();

  // Input.
  void onKey(int vk, bool down, Mods mods);
  void onUnknownKey(std::uint32_t nativeCode);
  void onChar(char32_t c);
  void onFocusLost();
  void onMouseMove(int x, int y);
  void onMouseDown(int x, int y, int button);
  void onMouseUp(int x, int y, int button);
  void onWheel(int x, int y, int delta);
  void pushCtrl();

  // Files: the remote panel, uploads and downloads.
  files::FileTransfers& files() const;
  // The panel control under (x, y), 0 when the panel is closed or nothing
  // is there; a list row also gives its item index in `item`.
  int browserHit(int x, int y, int* item = nullptr) const;
  bool inBrowser(int x, int y) const;
  void onDblClick(int x, int y);
  void onDropFiles(const std::vector<std::string>& names);
  // Routes the decoder's file chunks (which no session carries) to this App.
  SessionSink fileSink() const { return SessionSink(hub_, 0); }

  bool isCurrent(std::uint64_t serial) const { return sess_ && serial == serial_; }
  // Any thread: whether events of `serial` still belong to the current session.
  bool isCurrentSink(std::uint64_t serial) const { return serial == sinkSerial_.load(); }
  // Any thread: a sound message of the current session.
  void onAudio(ByteView msg);
  // "clip.*" from the host, and this computer's clipboard changing.
  void onClipMsg(const Json& msg);
  void onLocalClipboard();
  // The host's copied picture arrived (PNG).
  void onHostPicture(const Bytes& png);
  // An upload landed in the host's shared folder ("file.saved").
  void onUploadSaved(const std::string& id, const std::string& name, const std::string& err);
  WindowPort& window() { return win_; }
  std::int64_t now() const;
  std::uint64_t framesShown() const;

  // State, public for painting and tests; written on the window thread only.
  Config& cfg;
  int mode = 0;  // 0 connect screen, 1 remote view
  std::string input;
  int focus = 1;  // 0 none, 1 code box, 2 server field
  bool sett = false;
  std::string server;
  bool clipSync = true;  // the settings panel's switch until saved
  std::string errMsg;
  std::int64_t errAt = 0;
  std::string connMsg, lanNote;
  std::string connCode, hostName;
  bool direct = false, relay = false;
  std::string lostMsg;
  int qLevel = 1;
  std::string stats;
  std::atomic<std::int64_t> frames{0};
  // Read by the session's link log line from its ping thread.
  std::atomic<double> fps{0}, kbps{0};
  bool hasCursor = false;
  double remoteCx = 0, remoteCy = 0;
  std::int64_t lastMoveAt = 0;
  int lastPx = 0, lastPy = 0;
  double lastFx = 0, lastFy = 0;
  int hover = 0;
  bool fullscreen = false;
  bool caretOn = true;
  std::int64_t caretAt = 0;
  bool capturing = false;
  // The host's (or this computer's) reason there is no sound; empty: none.
  std::string soundNote;

  SessionLink* session() const { return sess_.get(); }

 private:
  friend class SessionSink;
  struct ClipRole;
  void repaint() { win_.requestRepaint(); }
  void sendRaw(const Json& msg);
  bool live() const { return mode == 1 && sess_ != nullptr; }
  Rect pictureRect() const;
  bool pointInVideo(int x, int y) const;
  void sendMouseAt(std::string_view act, int button, int x, int y, int dy = 0);
  void sendMouseLast(std::string_view act, int button, int dy = 0);
  void leaveRemoteView();
  void saveSettings();
  void paintConnect(Painter& p, int W, int H) const;
  void paintSettings(Painter& p, int W, int H) const;
  void paintRemote(Painter& p, int W, int H) const;
  void paintBrowser(Painter& p, int W, int H) const;
  // The file panel in this window, with the clipboard strip when the host
  // has files on its clipboard.
  files::PanelLayout panelLayout() const;
  void paintProgress(Painter& p) const;
  void browserAction(int id);
  void sessionGone();
  // Asks the host for sound, or to stop, as the toggle says, and opens or
  // closes the output to match.
  void applySound();
  // Stops sound, here and on the host, once this computer's output died.
  void checkSound();
  // The host's verification gate: "auth.need", "auth.fail", "auth.ok".
  void onAuth(const Json& msg);
  // Asks for the code and sends it; `why` heads the question.
  void askCode(const std::string& why);

  WindowPort& win_;
  const PictureSource& picture_;
  AppDeps deps_;
  Scale scale_;
  NoticeBoard notices_;
  std::shared_ptr<SinkHub> hub_ = std::make_shared<SinkHub>();
  std::shared_ptr<SessionLink> sess_;
  std::uint64_t serial_ = 0;
  std::atomic<std::uint64_t> sinkSerial_{0};  // serial_ for other threads
  bool quitDone_ = false;
  bool statStarted_ = false;
  std::int64_t statAt_ = 0;
  std::uint64_t statFrames_ = 0;
  std::uint64_t statBytes_ = 0;
  // The host wants the code until it answers "auth.ok"; a cancelled
  // question is asked again at the next click or key.
  bool authWanted_ = false;
  bool asking_ = false;
  // Last: an upload still running calls back into the members above.
  std::unique_ptr<FilePanel> files_;
  std::unique_ptr<ClipRole> clipRole_;
  std::unique_ptr<ClipPeer> clip_;
};

// Grouped for reading: AbCd EfG hJk.
std::string groupCode(std::string_view code);

}  // namespace omb::viewer

#pragma once
// `Agent`: the host's central object, one per process. It keeps its state
// private; the modules (input, peer link, files, picture) plug in through the
// role interfaces of seams.h and are handed only the roles they need of the
// agent (`ControlSender`, `h264::InstallHost`, the per-generation
// `video::StreamHost`, and the methods below).
//
// Threads: `connectLoop` runs on the main task and calls `onText` for every
// server message in arrival order; the peer link calls `onText` too, from its
// own threads. Long-lived tasks (ackLoop, heartbeat, watchdog) and each stream
// generation's loops are started with `safeRun`. The destructor stops and
// joins every task it started, then destroys the attached modules.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/bytes.h"
#include "common/message.h"
#include "common/bounded_queue.h"
#include "common/clock.h"
#include "common/drop_counter.h"
#include "host/core/config.h"
#include "host/core/platform.h"
#include "host/core/seams.h"
#include "host/core/server_conn.h"
#include "host/core/tray_ui.h"
#include "common/stop_signal.h"
#include "host/core/auth_gate.h"
#include "host/h264/install_host.h"
#include "host/update/updater.h"
#include "host/video/video_flags.h"

namespace omb::host {

// Where a text message came from: only the server may send session control.
enum class Origin { server, link };

struct Perm {
  int MaxFPS = 30;
  int MaxScale = 100;
  int MaxQual = 80;
  int MaxKbps = 0;
  std::string Tier = "hd";
};

struct CtrlState {
  int FPS = 20;
  int Scale = 100;
  int Quality = 70;
  std::string Pref;
};

// Timing and size limits; tests shorten them.
struct AgentSettings {
  std::chrono::milliseconds handshakeTimeout{15000};
  std::chrono::milliseconds readTimeout{120000};
  std::chrono::milliseconds writeTimeout{15000};
  std::size_t maxMessage = 64u << 20;
  std::size_t sendQueueMax = 1024;  // server WebSocket messages waiting to be written
  std::int64_t reconnectFirstMs = 2000, reconnectStepMs = 2000, reconnectMaxMs = 12000;
  std::int64_t startStreamWaitMs = 700;
  std::int64_t heartbeatMs = 300000;
  std::int64_t watchdogEveryMs = 5000;
  std::int64_t watchdogSilenceMs = 40000;
  std::int64_t restartExitDelayMs = 150;
  bool startedHidden = false;  // a restart keeps the panel hidden
  std::int64_t updateExitDelayMs = 400;
  std::string updateLockPath;  // empty: the machine-wide lock
  std::string updateTempDir;   // where the updater copy goes; empty: the system's
  std::int64_t clipPollMs = 700;  // the clipboard watcher's upper bound
};

// The modules an agent talks to. Any may be null (nothing happens for it).
struct AgentModules {
  InputSink* input = nullptr;
  PeerLinks* links = nullptr;
  FileSink* files = nullptr;
  PictureSink* picture = nullptr;
  ClipSink* clip = nullptr;
};

// What the agent shows of itself: a copy taken under its locks, for the tray
// panel, the logs and tests.
struct AgentStatus {
  bool online = false;        // connected to the signaling server
  bool active = false;        // a viewer session was granted
  bool paused = false;        // the viewer asked to pause the stream
  bool sessionPaused = false; // the desktop session is away
  bool directOnly = true;     // media may not fall back to the WebSocket
  bool focused = true;        // the viewer's window has focus
  bool keepDiscon = false;
  bool degraded = false;
  bool clientPNG = false;
  bool fullFrameWanted = false;
  std::string mode;           // "jpeg" or "h264"
  std::string serverURL;
  std::string viewerIP;
  Perm perm;
  CtrlState ctrl;
  std::int64_t lastInputIt = 0;
  std::int64_t lastMsgAt = 0;  // Clock::monoMs of the last server message
  std::uint64_t refreshRequests = 0;
  std::uint64_t generations = 0;
  std::uint64_t ackDropped = 0;
  std::uint64_t sendDropped = 0;
  std::int64_t bytesSent = 0, bytesOffered = 0;
  std::int64_t dropAt = 0;
};

class Agent final : public ControlSender, public h264::InstallHost, public PanelHost, public update::UpdateHost {
 public:
  Agent(Config cfg, std::string path, SessionIdentity sess, HostPlatform& plat, Clock& clock,
        AgentSettings settings = {});
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Plugs the modules in; `owner` keeps them alive and is destroyed after
  // every task has been joined. Call before the tasks start.
  void attach(AgentModules modules, std::shared_ptr<void> owner);

  // ---- configuration and identity
  void save();
  Config config() const;
  const SessionIdentity& session() const { return sess; }
  // The embedded signaling service took over: talk to it instead.
  void useServer(std::string url);
  AgentStatus status() const;
  Clock& clock() { return clock_; }
  // Picture flags shared by the dispatcher, the stream loops and the
  // bandwidth probe; lives as long as the agent.
  video::VideoFlags& videoFlags() { return vflags; }
  HostPlatform& platform() { return plat; }

  // ---- server connection
  // Dials, reads and re-dials until `shutdown`.
  void connectLoop();
  // One connection from dial to loss; the error that ended it.
  std::string connectOnce();
  // Ends the loop and closes the current connection (tests, orderly exit).
  void shutdown();
  // True once `shutdown` ran: long waits give up.
  bool ending() const { return stopping.load(); }

  // ---- dispatch
  void onText(std::string_view text, Origin from = Origin::server);
  // A binary message from the WebSocket or a data channel: file chunks only.
  void onBinary(ByteView data);
  // Every message of every data channel.
  void onP2PMessage(bool isText, ByteView msg);
  CtrlState getCtrl() const;
  void applyCtrl(const Json& m);
  bool setKeepDiscon(bool on);
  void setMode(const std::string& mode) override;
  std::string videoMode() const;
  void releaseModifiers();
  void wakeCapture();
  // The next picture is a whole frame.
  void requestFullFrame() override;

  // ---- outbound
  // Signaling types always take the WebSocket; everything else prefers the
  // peer link and falls back to the WebSocket unless direct-only.
  void sendJSON(const Json& m) override;
  // One file-control message; over the media channel when `viaPeerLink` and
  // a link is ready, else the server WebSocket (unless direct-only refuses).
  // Never waits for the write. True when a carrier took it.
  bool sendFileJSON(const Json& m, bool viaPeerLink);
  // One binary message on the server WebSocket, waited for (the file
  // module's relay-mode chunks, on its own send task). True when written.
  bool sendBinaryOK(ByteView msg);
  // One media message; true when a carrier took it. The bytes may be reused
  // once it returns.
  bool sendVideoKey(ByteView msg, bool key);
  std::uint64_t videoBacklog();
  std::uint64_t inflightBudgetNow();
  bool directOnly() const { return directOnly_.load(); }
  // Fresh viewer feedback (lag, rtt), 0 when older than 2.5 s.
  std::pair<std::int64_t, std::int64_t> linkSignals();

  // ---- sessions and stream generations
  void startStream() override;
  void stopStream();
  // The current generation's stop signal (none when stopped).
  Signal currentStop() const;
  bool streaming(const Signal& s) const;
  bool resumeFromPause(std::string_view reason);
  bool waitViewerVisible(const Signal& stop);
  // A carrier for pictures: a ready peer link, or relay mode.
  bool mediaPathOpen();
  bool waitMediaPath(const Signal& stop);

  // ---- desktop session
  bool sessionActive() override;
  bool sessActiveCached();
  bool waitSessionActive(const Signal& stop);
  bool noteCaptureBlocked(int consecutiveFailures);
  void clearCaptureBlocked();

  // ---- system sound ("audio"; audio_pump.cpp)
  // Starts a sound run when `on` and none is wanted yet; stops the running
  // one at its next tick when off.
  void setAudio(bool on);
  bool audioWanted() const { return audioOn.load(); }

  // ---- supervision
  void safeRun(std::string name, std::function<void()> body);
  void restartSelf(const std::string& reason);
  // Starts ackLoop, heartbeat, watchdog and the clipboard watcher supervised.
  void startBackground();
  std::string heartbeatLine();
  // One watchdog check; true when it restarted.
  bool watchdogCheck();
  std::string installedPath();

  // ---- h264::InstallHost
  std::string appDataDir() override;
  std::string serverURL() override;
  void sendJSON(const std::string& json) override;
  bool sleep(int ms) override;

  // ---- self-update
  // "agent.update" accepted: lock, check, download, hand over (own task).
  void pushUpdate(const std::string& version);
  update::Updater& updater() { return *updater_; }
  // Old downloads go (a task of its own, started with the background tasks).
  void cleanupUpdates();
  std::string updateTarget() override;
  std::string runningExecutable() override;
  void notify(const std::string& title, const std::string& text) override;
  Result<void> startUpdater(const std::vector<std::string>& argv) override;
  void exitForUpdate() override;

  // ---- PanelHost (the tray and panel)
  UiSnapshot uiSnapshot() const override;
  FixedCodeChange toggleFixedCode() override;
  void quitHost() override;

 private:
  // sendBinaryOK that gives up its wait (false) once `abandon` is up.
  bool sendBinaryOK(ByteView msg, const std::atomic<bool>* abandon);
  friend class ServerConn;
  friend struct ServerConn::Impl;
  class Generation;

  void handle(const std::string& type, const Json& m, Origin from);
  void onPing(const Json& m);
  void onFb(const Json& m);
  void onCtrl(const Json& m);
  void onPrio(const Json& m);
  void onMouse(const Json& m);
  void onVideoCap(const Json& m);
  void onAgentUpdate(const Json& m);
  void onSessionStart(const Json& m);
  void onSessionGrant(const Json& m);
  void onSessionEnd();
  void onRelayOn();
  void onRelayOff();
  void onAuthReq(const Json& m);
  void onCodeSync(const Json& m);
  void audioPump(std::uint64_t run);
  void endAudio(std::uint64_t run);
  // False when the verification gate drops a message of gate `g`; tells the
  // controller once per closed gate.
  bool admit(Gate g);
  void onRefresh();
  void onStreamPause();
  void onStreamResume();
  void clampCtrlLocked();
  void resetSessionCtrl();
  void ackLoop(const StopSignal& quit);
  void sendJSONWSRaw(std::string text);
  void sendText(std::string text);
  void spawn(std::function<void()> fn);
  void reapTasks();
  // The server connection, for ServerConn.
  void connected(const std::shared_ptr<ServerConn>& conn);
  void disconnected(const std::shared_ptr<ServerConn>& conn);
  void noteServerMessage();
  Json helloMessage(const std::string& code);

  HostPlatform& plat;
  Clock& clock_;
  AgentSettings settings;
  AgentModules mods;

  mutable std::mutex mu;  // cfg, perm, ctrl, lastCtrlFPS, viewerIP, codeFails, codeLockAt, gate, serverURL_
  Config cfg;
  std::string path;
  SessionIdentity sess;
  std::string serverURL_;
  Perm perm;
  CtrlState ctrl;
  int lastCtrlFPS = 0;
  std::string viewerIP;
  int codeFails = 0;
  std::int64_t codeLockAt = 0;  // Clock::monoMs in seconds
  AuthGate gate;

  // Picture flags shared with the stream loops.
  video::VideoFlags vflags;

  std::atomic<bool> focused{true};
  std::atomic<bool> directOnly_{true};
  // Up while startStream waits for the previous generation's loop.
  std::atomic<bool> streamSwitching_{false};
  std::atomic<bool> keepDiscon{false};
  std::atomic<std::int64_t> lastInputIt{0};
  BoundedQueue<std::string> ackCh{32};
  std::atomic<std::uint64_t> ackChDropped{0};
  std::atomic<std::int64_t> lastRTT{0};
  std::atomic<std::int64_t> rttAt{0};
  mutable std::shared_mutex modeMu;
  std::string mode;
  std::int64_t h264Since = 0, lastAUAt = 0;  // under modeMu
  // Capture wake-up, capacity 1.
  BoundedQueue<char> captureWake{1};

  // server connection
  std::mutex wmu;
  std::shared_ptr<ServerConn> ws;
  std::atomic<bool> online{false};
  std::atomic<std::int64_t> lastMsgAt{0};
  std::atomic<std::uint64_t> sendDropped{0};

  // outbound counters
  std::atomic<std::int64_t> bytesSent{0};   // media handed to a carrier
  std::atomic<std::int64_t> vidBytes{0};    // media offered, sent or not
  std::atomic<std::int64_t> dropAt{0};      // last media drop on the link, Unix ms

  // sessions
  std::atomic<bool> active{false};
  std::atomic<bool> paused{false};
  std::atomic<std::int64_t> pausedAt{0};
  mutable std::mutex streamMu;
  Signal stopCh;
  Signal streamLoopDone;
  std::atomic<std::uint64_t> refreshReq{0};
  std::atomic<std::uint64_t> generations{0};

  // desktop session
  std::atomic<bool> sessAct{true};
  std::atomic<std::int64_t> sessChkAt{0};
  std::atomic<bool> sessPaused{false};
  std::mutex blockedMu;
  std::string blockedState;       // "", "locked", "nosurface"
  std::int64_t blockedEvalAt = 0;  // 0: none

  // texts refused by the parser (too large, too deep, not an object)
  std::mutex badTextMu_;
  DropCounter badTexts_;

  // sound: one run at a time; a run whose number is no longer `audioRun`
  // ends at its next tick even when sound was switched on again meanwhile.
  std::mutex audioMu;
  std::atomic<bool> audioOn{false};
  std::atomic<std::uint64_t> audioRun{0};

  // focus-log limit
  std::mutex prioMu;
  std::int64_t prioLoggedAt = 0;

  struct Task {
    std::thread th;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu;
  std::list<Task> tasks;
  // The connection being dialled or read, for `shutdown`.
  std::mutex connMu;
  std::shared_ptr<ServerConn> current;
  std::atomic<bool> stopping{false};
  Signal loopStop = makeSignal();
  bool tasksClosed = false;
  Signal quit = makeSignal();

  std::unique_ptr<update::Updater> updater_;

  // The attached modules' owner. Last member: destroyed first, after every
  // task has been joined, while the rest of the Agent is still alive for
  // their final callbacks.
  std::shared_ptr<void> modules;
};

// True for the types that always travel over the server WebSocket.
bool isSignaling(std::string_view type);

// Version comparison of dotted numbers ("0.10.0" > "0.9.1"); a leading "v"
// is ignored.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace omb::host

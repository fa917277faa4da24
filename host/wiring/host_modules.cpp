#include "host/wiring/host_modules.h"

#include <filesystem>
#include <memory>
#include <thread>
#include <shared_mutex>

#include "common/log.h"
#include "host/files/file_service.h"
#include "host/files/volumes.h"
#include "host/h264/ffmpeg_install.h"
#include "host/h264/ffmpeg_probe.h"
#include "host/input/input_injector.h"
#include "host/input/input_state.h"
#include "host/p2p/lanes.h"
#include "host/wiring/picture_module.h"

namespace omb::host {
namespace {

// Callbacks from threads the Agent does not own (WebRTC events, timers) pass
// through this gate, which closes before the Agent goes away.
struct Gate {
  std::shared_mutex mu;
  bool open = true;
  template <class F>
  void run(F&& f) {
    std::shared_lock lk(mu);
    if (open) f();
  }
  void close() {
    std::unique_lock lk(mu);
    open = false;
  }
};

// The capture loop's wake-up, as the input module takes it.
struct AgentCaptureWaker final : CaptureWaker {
  Agent& a;
  explicit AgentCaptureWaker(Agent& agent) : a(agent) {}
  void wake() override { a.wakeCapture(); }
};

// The peer-link lanes as the agent's links.
struct LinkRole final : PeerLinks {
  p2pLanes& lanes;
  explicit LinkRole(p2pLanes& l) : lanes(l) {}

  std::shared_ptr<p2pLink> readyLink() {
    auto l = lanes.active();
    return l && l->ready.load() ? l : nullptr;
  }
  // The media channel of a ready link when it is open.
  std::shared_ptr<rtc::DataChannel> mediaChannel() {
    auto l = readyLink();
    if (!l) return nullptr;
    std::shared_ptr<rtc::DataChannel> dc;
    {
      std::lock_guard lk(l->mu);
      dc = l->dc;
    }
    return dc && dc->isOpen() ? dc : nullptr;
  }

  void onSignal(const Json& m) override { lanes.onSignal(m); }
  void sessionGranted() override { lanes.onSessionGrant(); }
  void closeAll() override { lanes.onSessionEnd(); }
  void noteRTT(std::int64_t ms) override { lanes.noteRTT(ms); }
  bool sendText(const std::string& t) override {
    auto l = lanes.active();
    return l && l->sendText(t);
  }
  bool sendFileText(const std::string& t) override {
    auto dc = mediaChannel();
    return dc && !dc->sendText(t);
  }
  LinkSend sendMedia(ByteView m, bool key, std::uint64_t budget) override {
    auto l = readyLink();
    if (!l) return LinkSend::noLink;
    if (budget) l->qBudget = budget;
    return l->sendBinaryKey(m, key) ? LinkSend::sent : LinkSend::refused;
  }
  std::uint64_t buffered() override {
    auto l = readyLink();
    return l ? l->Buffered() : 0;
  }
  LinkState state() override {
    auto l = lanes.active();
    if (!l) return {};
    bool ready = l->ready.load();
    return LinkState{true, ready, l->IsCongested(), ready ? l->Buffered() : 0};
  }
  bool sendProbe(ByteView m) override {
    auto l = readyLink();
    return l && l->sendProbe(m);
  }
  bool sendFileBinary(ByteView m) override {
    auto dc = mediaChannel();
    return dc && !dc->sendBinary(m);
  }
  std::uint64_t mediaBudget() override {
    auto l = readyLink();
    return l ? l->qBudget.load() : 0;
  }
};

// The file service as the agent's file sink.
struct FileRole final : FileSink {
  files::FileService& fs;
  explicit FileRole(files::FileService& f) : fs(f) {}
  void onMessage(const std::string&, const Json& m) override { fs.onMessage(m); }
  void onChunk(ByteView c) override { fs.onBinary(c); }
  void sessionEnded() override { fs.sessionEnded(); }
  bool busy() override { return fs.fileBusy.load() > 0; }
  std::int64_t busyAt() override { return fs.fileBusyAt.load(); }
};

// The viewer's controls as the picture's bitrate resets read them.
struct ControlsRole final : video::ControlsSource {
  Agent& a;
  explicit ControlsRole(Agent& agent) : a(agent) {}
  video::StreamControls controls() override {
    CtrlState c = a.getCtrl();
    return video::StreamControls{c.FPS, c.Scale, c.Quality, c.Pref.empty() ? "smooth" : c.Pref};
  }
};

struct HostModules {
  Agent& a;
  AgentCaptureWaker captureWaker{a};
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  h264::FFmpegLocator locator;
  h264::FFmpegInstaller installer{locator};
  ControlsRole controlsRole{a};
  std::unique_ptr<PictureModule> picture;
  std::unique_ptr<InputInjector> injector;
  std::unique_ptr<InputState> input;
  std::unique_ptr<files::VolumeLister> volumes;
  std::unique_ptr<files::FileService> files;
  std::shared_ptr<p2pLanes> lanes;
  std::unique_ptr<LinkRole> linkRole;
  std::unique_ptr<FileRole> fileRole;

  explicit HostModules(Agent& agent) : a(agent) {}

  ~HostModules() {
    if (lanes) lanes->onSessionEnd();
    gate->close();
    picture.reset();
    files.reset();
    input.reset();
    injector.reset();
  }

  void makePicture(HostPlatform& plat, bool capture) {
    picture = std::make_unique<PictureModule>(PictureDeps{
        .locator = locator,
        .installer = installer,
        .install = a,
        .links = *linkRole,
        .files = *fileRole,
        .input = input.get(),
        .control = a,
        .controls = controlsRole,
        .flags = a.videoFlags(),
        .clock = a.clock(),
        .capture = capture && plat.devices ? plat.devices->capture() : nullptr});
    if (input) {
      auto [w, hgt] = picture->captureSize();
      if (w > 0 && hgt > 0) input->setCaptureSize(w, hgt);
    }
  }

  void makeInput(HostPlatform& plat) {
    std::string err = "no input back end";
    if (plat.devices) injector = plat.devices->input(&err);
    if (!injector) {
      logf("输入注入不可用: {}", err);
      return;
    }
    input = std::make_unique<InputState>(*injector, a, a.clock(), captureWaker);
    input->StartInputThread();
  }

  void makeLanes(const std::vector<std::string>& stun) {
    p2pEnv env;
    auto g = gate;
    env.sendJSON = [this, g](const Json& m) { g->run([&] { a.sendJSON(m); }); };
    env.onP2PMessage = [this, g](bool text, ByteView m) { g->run([&] { a.onP2PMessage(text, m); }); };
    env.forceFull = [this, g] { g->run([&] { a.requestFullFrame(); }); };
    env.nowMs = [this] { return a.clock().nowMs(); };
    env.spawn = [this, g](std::function<void()> fn) {
      g->run([&] { a.safeRun("p2p.answer", std::move(fn)); });
    };
    env.stunServers = stun;
    lanes = p2pLanes::create(std::move(env));
    linkRole = std::make_unique<LinkRole>(*lanes);
  }

  void makeFiles(HostPlatform& plat) {
    if (plat.devices) volumes = plat.devices->volumes();
    files::FileContext ctx;
    ctx.sendFileJSON = [this](const Json& m, bool via) { return a.sendFileJSON(m, via); };
    ctx.sendPeerBinary = [this](ByteView m) { return linkRole->sendFileBinary(m); };
    ctx.sendBinaryOK = [this](ByteView m) { return a.sendBinaryOK(m); };
    ctx.peerLink = [this] {
      auto st = linkRole->state();
      if (!st.ready) return files::FileLinkState{};
      return files::FileLinkState{true, st.buffered, linkRole->mediaBudget()};
    };
    ctx.directOnly = [this] { return a.directOnly(); };
    ctx.linkSignals = [this] { return a.linkSignals(); };
    ctx.sharedDirSetting = [this] { return a.config().sharedDir; };
    ctx.listRoots = [this] { return volumes ? volumes->roots() : std::vector<std::string>{"/"}; };
    ctx.spawn = [this](std::function<void()> fn) { a.safeRun("file", std::move(fn)); };
    files = std::make_unique<files::FileService>(std::move(ctx));
    fileRole = std::make_unique<FileRole>(*files);
  }
};

}  // namespace

void wireModules(Agent& a, const ModuleOptions& opts) {
  auto m = std::make_shared<HostModules>(a);
  HostPlatform& plat = a.platform();
  m->locator.setDirs(h264::ownExeDir(), a.appDataDir());
  m->makeLanes(opts.stunServers);
  m->makeFiles(plat);
  if (opts.input) m->makeInput(plat);
  m->makePicture(plat, opts.capture);
  AgentModules roles;
  roles.input = m->input.get();
  roles.links = m->linkRole.get();
  roles.files = m->fileRole.get();
  roles.picture = m->picture.get();
  a.attach(roles, m);
}

}  // namespace omb::host

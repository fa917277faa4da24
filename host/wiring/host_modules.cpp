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
#include "host/h264/h264_stream.h"
#include "host/input/input_injector.h"
#include "host/input/input_state.h"
#include "host/p2p/lanes.h"
#include "host/video/abr.h"
#include "host/video/bw_probe.h"
#include "host/video/capturer.h"
#include "host/video/stat_loop.h"
#include "host/video/stream_loop.h"
#include "host/video/stream_host.h"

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

// The agent as the peer links see it. Link callbacks come from stack threads
// and timers, so they pass the gate.
struct LinkHostRole final : ControlSender, LinkHost, SystemLinkTimers {
  Agent& a;
  std::shared_ptr<Gate> gate;
  LinkHostRole(Agent& agent, std::shared_ptr<Gate> g) : a(agent), gate(std::move(g)) {}
  void sendJSON(const Json& m) override { gate->run([&] { a.sendJSON(m); }); }
  void onP2PMessage(bool text, ByteView m) override { gate->run([&] { a.onP2PMessage(text, m); }); }
  void requestFullFrame() override { gate->run([&] { a.requestFullFrame(); }); }
  std::int64_t nowMs() override { return a.clock().nowMs(); }
  void spawn(std::function<void()> fn) override {
    gate->run([&] { a.safeRun("p2p.answer", std::move(fn)); });
  }
};

// The agent as the file service sees it.
struct FileHostRole final : files::FileHost {
  Agent& a;
  explicit FileHostRole(Agent& agent) : a(agent) {}
  bool sendFileJSON(const Json& m, bool via) override { return a.sendFileJSON(m, via); }
  bool sendBinaryOK(ByteView m) override { return a.sendBinaryOK(m); }
  bool directOnly() override { return a.directOnly(); }
  std::pair<std::int64_t, std::int64_t> linkSignals() override { return a.linkSignals(); }
  std::string sharedDirSetting() override { return a.config().sharedDir; }
  bool runTask(std::function<void()>& fn) override {
    a.safeRun("file", std::move(fn));
    return true;
  }
};

struct HostModules;

// Capture, the JPEG and H.264 loops, statistics and bitrate as the agent's
// picture sink.
struct PictureRole final : PictureSink {
  HostModules& m;
  explicit PictureRole(HostModules& mods) : m(mods) {}
  void streamLoop(video::StreamHost& host) override;
  void statLoop(video::StreamHost& host) override;
  void abrLoop(video::StreamHost& host) override;
  void bandwidthProbe() override;
  void resetBitrate() override;
  void focus(bool on) override;
  void restoreForFocus() override;
  void noteLag(std::int64_t ms) override;
  std::int64_t recentLag() override;
  void noteRtt(std::int64_t ms) override;
  void noteSend(std::chrono::microseconds took) override;
  std::int64_t bitrateKbps() override;
  std::int64_t meanUnitBytes() override;
  std::int64_t lastKeyKiB() override;
  void resetPacing() override;
  void requestKey() override;
  std::pair<int, int> captureSize() override;
  bool encoderPresent() override;
  bool h264Disabled() override;
  void installEncoder() override;
};

struct HostModules {
  Agent& a;
  AgentCaptureWaker captureWaker{a};
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  LinkHostRole linkHost{a, gate};
  FileHostRole fileHost{a};
  std::unique_ptr<video::Capturer> cap;
  std::unique_ptr<video::Abr> abr;
  std::unique_ptr<InputInjector> injector;
  std::unique_ptr<InputState> input;
  std::unique_ptr<files::VolumeLister> volumes;
  files::FixedVolumes rootOnly;
  std::unique_ptr<files::FileService> files;
  std::shared_ptr<p2pLanes> lanes;
  h264::H264State h264;
  PeerLinks* linkRole = nullptr;  // the lanes
  FileSink* fileRole = nullptr;   // the file service
  PictureRole pictureRole{*this};

  explicit HostModules(Agent& agent) : a(agent) {}

  ~HostModules() {
    if (lanes) lanes->onSessionEnd();
    gate->close();
    files.reset();
    input.reset();
    injector.reset();
  }

  video::StreamControls controls(video::StreamHost& host) { return host.controls(); }

  // What the H.264 path needs at any time (also the send budget's bitrate).
  h264::H264Context h264Base() {
    h264::H264Context hc;
    hc.cap = cap.get();
    hc.flags = nullptr;
    hc.abr = abr.get();
    hc.state = &h264;
    hc.now = [this] { return a.clock().nowMs(); };
    hc.getCtrl = [this] {
      CtrlState c = a.getCtrl();
      return video::StreamControls{c.FPS, c.Scale, c.Quality, c.Pref.empty() ? "smooth" : c.Pref};
    };
    hc.videoMode = [this] { return a.videoMode(); };
    hc.setMode = [this](const std::string& m) { a.setMode(m); };
    hc.maxKbps = [this] { return a.status().perm.MaxKbps; };
    return hc;
  }

  void fillH264(h264::H264Context& hc, video::StreamHost& host) {
    hc.flags = &host.flags();
    hc.getCtrl = [&host] { return host.controls(); };
    hc.maxKbps = [&host] { return host.maxKbps(); };
    hc.running = [&host] { return host.running(); };
    hc.superseded = [&host] { return host.superseded(); };
    hc.sessionActive = [&host] { return host.sessionActive(); };
    hc.waitSessionActive = [&host] { return host.waitSessionActive(); };
    hc.waitViewerVisible = [&host] { return host.waitViewerVisible(); };
    hc.sleep = [&host](int ms) { return host.sleep(ms); };
    hc.sleepOrWake = [&host](int ms) {
      switch (host.sleepOrWake(ms)) {
        case video::Wake::stop: return h264::Wake::stop;
        case video::Wake::timeout: return h264::Wake::timeout;
        case video::Wake::woken: break;
      }
      return h264::Wake::woken;
    };
    hc.sendVideoKey = [this, &host](ByteView m, bool key) {
      bool ok = host.sendVideoKey(m, key);
      if (!ok) h264.dropAt = host.nowMs();
      return ok;
    };
    hc.sendJSON = [&host](const std::string& t) { host.sendJSON(t); };
    hc.videoBacklog = [&host] { return host.videoBacklog(); };
    hc.inflightBudgetNow = [&host] { return host.inflightBudgetNow(); };
    hc.fileBusy = [this] { return fileRole && fileRole->busy(); };
    hc.fileBusyAt = [this] { return fileRole ? fileRole->busyAt() : 0; };
    hc.lastInputIt = [&host] { return host.lastInputIt(); };
    hc.noteCaptureBlocked = [&host](int n) { return host.noteCaptureBlocked(n); };
    hc.clearCaptureBlocked = [&host] { host.clearCaptureBlocked(); };
  }

  void installFFmpeg() {
    h264::InstallContext ic;
    ic.appDataDir = [this] { return a.appDataDir(); };
    ic.serverURL = [this] { return a.serverURL(); };
    ic.active = [this] { return a.status().active; };
    ic.setMode = [this](const std::string& m) { a.setMode(m); };
    ic.setForceFull = [this] { a.requestFullFrame(); };
    ic.startStream = [this] { a.startStream(); };
    ic.sendJSON = [this](const std::string& t) { a.sendJSON(t); };
    ic.sleep = [this](int ms) { return a.sleep(ms); };
    h264::ffmpegInstaller().installFFmpegAsync(ic);
  }

  void streamLoop(video::StreamHost& host) {
    if (!cap) {
      while (host.sleep(1000)) {
      }
      return;
    }
    h264::H264Context hc = h264Base();
    fillH264(hc, host);
    video::StreamContext ctx;
    ctx.cap = cap.get();
    ctx.flags = &host.flags();
    ctx.abr = abr.get();
    ctx.now = [&host] { return host.nowMs(); };
    ctx.getCtrl = [&host] { return host.controls(); };
    ctx.videoMode = [&host] { return host.videoMode(); };
    ctx.running = [&host] { return host.running(); };
    ctx.waitSessionActive = [&host] { return host.waitSessionActive(); };
    ctx.waitViewerVisible = [&host] { return host.waitViewerVisible(); };
    ctx.sleep = [&host](int ms) { return host.sleep(ms); };
    ctx.sleepOrWake = [&host](int ms) { return host.sleepOrWake(ms) != video::Wake::stop; };
    ctx.sendVideoKey = [&host](ByteView m, bool key) { return host.sendVideoKey(m, key); };
    ctx.sendJSON = [&host](const std::string& t) { host.sendJSON(t); };
    ctx.videoBacklog = [&host] { return host.videoBacklog(); };
    ctx.noteCaptureBlocked = [&host](int n) { return host.noteCaptureBlocked(n); };
    ctx.clearCaptureBlocked = [&host] { host.clearCaptureBlocked(); };
    h264::attachH264(ctx, hc);
    video::streamLoop(ctx);
  }

  void statLoop(video::StreamHost& host) {
    video::StatContext ctx;
    ctx.cap = cap.get();
    ctx.flags = &host.flags();
    ctx.abr = abr.get();
    ctx.now = [&host] { return host.nowMs(); };
    ctx.wait = [&host](int ms) { return host.sleep(ms); };
    ctx.healStuckMouseButton = [this] {
      if (!input) return;
      auto [w, h] = cap ? cap->Size() : std::pair{0, 0};
      input->healStuckMouseButton(w, h);
    };
    ctx.getCtrl = [&host] { return host.controls(); };
    ctx.videoMode = [&host] { return host.videoMode(); };
    ctx.bytesSent = [&host] { return host.bytesSent(); };
    ctx.vidBytes = [&host] { return host.bytesOffered(); };
    ctx.videoBacklog = [&host] { return host.videoBacklog(); };
    ctx.avgAUBytes = [this] { return h264.avgAUBytes.load(); };
    ctx.hwEncoder = [] { return h264::ffmpegLocator().hwEncoder(); };
    ctx.encSize = [this] { return std::pair{h264.encW.load(), h264.encH.load()}; };
    ctx.paused = [&host] { return host.viewerPaused(); };
    ctx.sessPaused = [&host] { return host.sessionPaused(); };
    ctx.sessionActive = [&host] { return host.sessionActive(); };
    ctx.keepDiscon = [&host] { return host.keepDisconnected(); };
    ctx.sendJSON = [&host](const std::string& t) { host.sendJSON(t); };
    ctx.setMode = [&host](const std::string& m) { host.setMode(m); };
    ctx.startStream = [&host] { host.startStream(); };
    video::statLoop(ctx);
  }

  void bwProbe() {
    video::ProbeContext ctx;
    ctx.flags = &a.videoFlags();
    ctx.now = [this] { return a.clock().nowMs(); };
    ctx.linkReady = [this] { return linkRole->state().ready; };
    ctx.buffered = [this] { return a.videoBacklog(); };
    ctx.sendProbe = [this](ByteView m) { return linkRole->sendProbe(m); };
    ctx.videoBacklog = [this] { return a.videoBacklog(); };
    ctx.sendJSON = [this](const std::string& t) { a.sendJSON(t); };
    ctx.sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    video::runBwProbe(ctx);
  }

  void makeCapture(HostPlatform& plat) {
    auto r = video::NewCapturer(plat.devices ? plat.devices->capture() : nullptr);
    if (!r.cap) {
      logf("采集初始化失败: {}", r.error);
      return;
    }
    cap = std::move(r.cap);
  }

  void makeInput(HostPlatform& plat) {
    std::string err = "no input back end";
    if (plat.devices) injector = plat.devices->input(&err);
    if (!injector) {
      logf("输入注入不可用: {}", err);
      return;
    }
    input = std::make_unique<InputState>(*injector, a, a.clock(), captureWaker);
    if (cap) {
      auto [w, hgt] = cap->Size();
      input->setCaptureSize(w, hgt);
    }
    input->StartInputThread();
  }

  void makeLanes(const std::vector<std::string>& stun) {
    lanes = p2pLanes::create(linkHost, linkHost, linkHost, LinkSettings{.stunServers = stun});
    linkRole = lanes.get();
  }

  void makeFiles(HostPlatform& plat) {
    if (plat.devices) volumes = plat.devices->volumes();
    files = std::make_unique<files::FileService>(fileHost, lanes.get(), volumes ? *volumes : rootOnly);
    fileRole = files.get();
  }
};

void PictureRole::streamLoop(video::StreamHost& host) { m.streamLoop(host); }
void PictureRole::statLoop(video::StreamHost& host) { m.statLoop(host); }
void PictureRole::abrLoop(video::StreamHost& host) {
  m.abr->abrLoop([&host](int ms) { return host.sleep(ms); }, [&host] { return host.bytesSent(); },
                 [&host] { return host.controls(); });
}
void PictureRole::bandwidthProbe() { m.bwProbe(); }
void PictureRole::resetBitrate() {
  CtrlState c = m.a.getCtrl();
  m.abr->resetABR(video::StreamControls{c.FPS, c.Scale, c.Quality, c.Pref.empty() ? "smooth" : c.Pref});
}
void PictureRole::focus(bool on) { m.abr->focused = on; }
void PictureRole::restoreForFocus() {
  CtrlState c = m.a.getCtrl();
  m.abr->restoreForFocus(video::StreamControls{c.FPS, c.Scale, c.Quality, c.Pref.empty() ? "smooth" : c.Pref});
}
void PictureRole::noteLag(std::int64_t ms) { m.abr->noteLag(int(std::clamp<std::int64_t>(ms, 0, 1 << 30))); }
std::int64_t PictureRole::recentLag() { return m.abr->recentLag(); }
void PictureRole::noteRtt(std::int64_t ms) { m.abr->noteRTT(int(std::min<std::int64_t>(ms, 1 << 30))); }
void PictureRole::noteSend(std::chrono::microseconds took) { m.abr->noteSend(took); }
std::int64_t PictureRole::bitrateKbps() {
  auto hc = m.h264Base();
  return h264::abrBitrateKbps(hc);
}
std::int64_t PictureRole::meanUnitBytes() { return m.h264.avgAUBytes.load(); }
std::int64_t PictureRole::lastKeyKiB() { return m.h264.lastKeyKB.load(); }
void PictureRole::resetPacing() { m.h264.resetPace(); }
void PictureRole::requestKey() { m.h264.requestKey(); }
std::pair<int, int> PictureRole::captureSize() { return m.cap ? m.cap->Size() : std::pair{0, 0}; }
bool PictureRole::encoderPresent() { return !h264::ffmpegPath().empty(); }
bool PictureRole::h264Disabled() { return video::h264Disabled(m.a.videoFlags(), m.a.clock().nowMs()); }
void PictureRole::installEncoder() { m.installFFmpeg(); }

}  // namespace

void wireModules(Agent& a, const ModuleOptions& opts) {
  auto m = std::make_shared<HostModules>(a);
  video::AbrHooks ah;
  ah.now = [&a] { return a.clock().nowMs(); };
  ah.peerLink = [mp = m.get()] {
    auto st = mp->linkRole->state();
    return video::PeerLinkState{st.exists, st.ready, st.congested, st.buffered};
  };
  ah.degraded = [&a] { return a.videoFlags().degraded.load(); };
  ah.videoMode = [&a] { return a.videoMode(); };
  ah.videoBacklog = [&a] { return a.videoBacklog(); };
  m->abr = std::make_unique<video::Abr>(std::move(ah));
  HostPlatform& plat = a.platform();
  if (opts.capture) m->makeCapture(plat);
  if (opts.input) m->makeInput(plat);
  {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    h264::ffmpegLocator().setDirs(ec ? "" : exe.parent_path().string(), a.appDataDir());
  }
  m->makeLanes(opts.stunServers);
  m->makeFiles(plat);
  AgentModules roles;
  roles.input = m->input.get();
  roles.links = m->linkRole;
  roles.files = m->fileRole;
  roles.picture = &m->pictureRole;
  a.attach(roles, m);
}

}  // namespace omb::host

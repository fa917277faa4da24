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

video::StreamControls controls(const Agent& a) {
  CtrlState c = a.getCtrl();
  return video::StreamControls{c.FPS, c.Scale, c.Quality, c.Pref.empty() ? "smooth" : c.Pref};
}

// Messages the video loops produce as encoded text.
void sendEncoded(Agent& a, const std::string& text) {
  if (auto m = parseObject(text)) a.sendJSON(*m);
}

struct HostModules {
  Agent& a;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::unique_ptr<video::Capturer> cap;
  std::unique_ptr<video::Abr> abr;
  std::unique_ptr<InputInjector> injector;
  std::unique_ptr<InputState> input;
  std::unique_ptr<files::VolumeLister> volumes;
  std::unique_ptr<files::FileService> files;
  std::shared_ptr<p2pLanes> lanes;
  h264::H264State h264;

  explicit HostModules(Agent& agent) : a(agent) {}

  ~HostModules() {
    if (lanes) lanes->onSessionEnd();
    gate->close();
    files.reset();
    input.reset();
    injector.reset();
  }

  std::shared_ptr<p2pLink> readyLink() {
    auto l = lanes->active();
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

  video::PeerLinkState linkState() {
    auto l = lanes->active();
    if (!l) return {};
    bool ready = l->ready.load();
    return video::PeerLinkState{true, ready, l->IsCongested(), ready ? l->Buffered() : 0};
  }

  bool sleepOrStop(const Signal& stop, int ms) { return !stop->waitFor(std::chrono::milliseconds(std::max(ms, 0))); }

  h264::Wake sleepWake(const Signal& stop, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0));
    while (!stop->closed()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return h264::Wake::timeout;
      if (a.captureWake.popFor(std::min(left, std::chrono::milliseconds(50))))
        return stop->closed() ? h264::Wake::stop : h264::Wake::woken;
    }
    return h264::Wake::stop;
  }

  // Sleeps up to `ms`, or less when viewer input wakes the capture.
  bool sleepOrWake(const Signal& stop, int ms) { return sleepWake(stop, ms) != h264::Wake::stop; }

  // What the H.264 path needs at any time (also the send budget's bitrate).
  h264::H264Context h264Base() {
    h264::H264Context hc;
    hc.cap = cap.get();
    hc.flags = &a.vflags;
    hc.abr = abr.get();
    hc.state = &h264;
    hc.now = [this] { return a.clock.nowMs(); };
    hc.getCtrl = [this] { return controls(a); };
    hc.videoMode = [this] { return a.videoMode(); };
    hc.setMode = [this](const std::string& m) { a.setMode(m); };
    hc.maxKbps = [this] {
      std::lock_guard lk(a.mu);
      return a.perm.MaxKbps;
    };
    return hc;
  }

  void fillH264(h264::H264Context& hc, const Signal& stop) {
    hc.running = [this, stop] { return a.streaming(stop); };
    hc.superseded = [this, stop] { return a.currentStop() != stop; };
    hc.sessionActive = [this] { return a.sessActiveCached(); };
    hc.waitSessionActive = [this, stop] { return a.waitSessionActive(stop); };
    hc.waitViewerVisible = [this, stop] { return a.waitViewerVisible(stop); };
    hc.sleep = [this, stop](int ms) { return sleepOrStop(stop, ms); };
    hc.sleepOrWake = [this, stop](int ms) { return sleepWake(stop, ms); };
    hc.sendVideoKey = [this](ByteView m, bool key) {
      // The send budget sizes itself on the units' statistics.
      a.avgAUBytes = h264.avgAUBytes.load();
      a.lastKeyKB = h264.lastKeyKB.load();
      bool ok = a.sendVideoKey(m, key);
      if (!ok) h264.dropAt = a.clock.nowMs();
      return ok;
    };
    hc.sendJSON = [this](const std::string& t) { sendEncoded(a, t); };
    hc.videoBacklog = [this] { return a.videoBacklog(); };
    hc.inflightBudgetNow = [this] { return a.inflightBudgetNow(); };
    hc.fileBusy = [this] { return files->fileBusy.load() > 0; };
    hc.fileBusyAt = [this] { return files->fileBusyAt.load(); };
    hc.lastInputIt = [this] { return a.lastInputIt.load(); };
    hc.noteCaptureBlocked = [this](int n) { return a.noteCaptureBlocked(n); };
    hc.clearCaptureBlocked = [this] { a.clearCaptureBlocked(); };
  }

  void installFFmpeg() {
    h264::InstallContext ic;
    ic.appDataDir = [this] { return std::filesystem::path(a.path).parent_path().string(); };
    ic.serverURL = [this] { return a.serverURL; };
    ic.active = [this] { return a.active.load(); };
    ic.setMode = [this](const std::string& m) { a.setMode(m); };
    ic.setForceFull = [this] { a.forceFull = true; };
    ic.startStream = [this] { a.startStream(); };
    ic.sendJSON = [this](const std::string& t) { sendEncoded(a, t); };
    ic.sleep = [this](int ms) {
      for (int left = ms; left > 0 && !a.ending(); left -= 100)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 100)));
      return !a.ending();
    };
    h264::ffmpegInstaller().installFFmpegAsync(ic);
  }

  void streamLoop(const Signal& stop) {
    if (!cap) {
      stop->wait();
      return;
    }
    h264::H264Context hc = h264Base();
    fillH264(hc, stop);
    video::StreamContext ctx;
    ctx.cap = cap.get();
    ctx.flags = &a.vflags;
    ctx.abr = abr.get();
    ctx.now = [this] { return a.clock.nowMs(); };
    ctx.getCtrl = [this] { return controls(a); };
    ctx.videoMode = [this] { return a.videoMode(); };
    ctx.running = [this, stop] { return a.streaming(stop); };
    ctx.waitSessionActive = [this, stop] { return a.waitSessionActive(stop); };
    ctx.waitViewerVisible = [this, stop] { return a.waitViewerVisible(stop); };
    ctx.sleep = [this, stop](int ms) { return sleepOrStop(stop, ms); };
    ctx.sleepOrWake = [this, stop](int ms) { return sleepOrWake(stop, ms); };
    ctx.sendVideoKey = [this](ByteView m, bool key) { return a.sendVideoKey(m, key); };
    ctx.sendJSON = [this](const std::string& t) { sendEncoded(a, t); };
    ctx.videoBacklog = [this] { return a.videoBacklog(); };
    ctx.noteCaptureBlocked = [this](int n) { return a.noteCaptureBlocked(n); };
    ctx.clearCaptureBlocked = [this] { a.clearCaptureBlocked(); };
    h264::attachH264(ctx, hc);
    video::streamLoop(ctx);
  }

  void statLoop(const Signal& stop) {
    video::StatContext ctx;
    ctx.cap = cap.get();
    ctx.flags = &a.vflags;
    ctx.abr = abr.get();
    ctx.now = [this] { return a.clock.nowMs(); };
    ctx.wait = [this, stop](int ms) { return sleepOrStop(stop, ms); };
    ctx.healStuckMouseButton = [this] {
      if (!input) return;
      if (cap) {
        auto [w, h] = cap->Size();
        input->setCaptureSize(w, h);
      }
      input->healStuckMouseButton();
    };
    ctx.getCtrl = [this] { return controls(a); };
    ctx.videoMode = [this] { return a.videoMode(); };
    ctx.bytesSent = [this] { return a.bytesSent.load(); };
    ctx.vidBytes = [this] { return a.vidBytes.load(); };
    ctx.videoBacklog = [this] { return a.videoBacklog(); };
    ctx.avgAUBytes = [this] { return h264.avgAUBytes.load(); };
    ctx.hwEncoder = [] { return h264::ffmpegLocator().hwEncoder(); };
    ctx.encSize = [this] { return std::pair{h264.encW.load(), h264.encH.load()}; };
    ctx.paused = [this] { return a.paused.load(); };
    ctx.sessPaused = [this] { return a.sessPaused.load(); };
    ctx.sessionActive = [this] { return a.sessActiveCached(); };
    ctx.keepDiscon = [this] { return a.keepDiscon.load(); };
    ctx.sendJSON = [this](const std::string& t) { sendEncoded(a, t); };
    ctx.setMode = [this](const std::string& m) { a.setMode(m); };
    ctx.startStream = [this] { a.startStream(); };
    video::statLoop(ctx);
  }

  void bwProbe() {
    video::ProbeContext ctx;
    ctx.flags = &a.vflags;
    ctx.now = [this] { return a.clock.nowMs(); };
    ctx.linkReady = [this] { return readyLink() != nullptr; };
    ctx.buffered = [this] { return a.videoBacklog(); };
    ctx.sendProbe = [this](ByteView m) {
      auto l = readyLink();
      return l && l->sendProbe(m);
    };
    ctx.videoBacklog = [this] { return a.videoBacklog(); };
    ctx.sendJSON = [this](const std::string& t) { sendEncoded(a, t); };
    ctx.sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    video::runBwProbe(ctx);
  }

  void makeCapture() {
    auto r = video::NewCapturer();
    if (!r.cap) {
      logf("采集初始化失败: {}", r.error);
      return;
    }
    cap = std::move(r.cap);
  }

  void makeInput() {
    std::string err;
    injector = createInputInjector({}, &err);
    if (!injector) {
      logf("输入注入不可用: {}", err);
      return;
    }
    InputHooks h;
    h.nowMs = [this] { return a.clock.nowMs(); };
    h.sendSignal = [this](const Json& m) { a.sendJSON(m); };
    h.wakeCapture = [this] { a.wakeCapture(); };
    input = std::make_unique<InputState>(*injector, std::move(h));
    if (cap) {
      auto [w, hgt] = cap->Size();
      input->setCaptureSize(w, hgt);
    }
    input->StartInputThread();
  }

  void makeLanes(const std::vector<std::string>& stun) {
    p2pEnv env;
    auto g = gate;
    env.sendJSON = [this, g](const Json& m) { g->run([&] { a.sendJSON(m); }); };
    env.onP2PMessage = [this, g](bool text, ByteView m) { g->run([&] { a.onP2PMessage(text, m); }); };
    env.forceFull = [this, g] { g->run([&] { a.forceFull = true; }); };
    env.nowMs = [this] { return a.clock.nowMs(); };
    env.spawn = [this, g](std::function<void()> fn) {
      g->run([&] { a.safeRun("p2p.answer", std::move(fn)); });
    };
    env.stunServers = stun;
    lanes = p2pLanes::create(std::move(env));
  }

  void makeFiles() {
    volumes = files::createVolumeLister();
    files::FileContext ctx;
    ctx.sendFileJSON = [this](const Json& m, bool via) { return a.sendFileJSON(m, via); };
    ctx.sendPeerBinary = [this](ByteView m) {
      auto dc = mediaChannel();
      return dc && !dc->sendBinary(m);
    };
    ctx.sendBinaryOK = [this](ByteView m) { return a.sendBinaryOK(m); };
    ctx.peerLink = [this] {
      auto l = readyLink();
      if (!l) return files::FileLinkState{};
      return files::FileLinkState{true, l->Buffered(), l->qBudget.load()};
    };
    ctx.directOnly = [this] { return a.directOnly.load(); };
    ctx.linkSignals = [this] { return a.linkSignals(); };
    ctx.sharedDirSetting = [this] { return a.config().sharedDir; };
    ctx.listRoots = [this] { return volumes ? volumes->roots() : std::vector<std::string>{"/"}; };
    ctx.spawn = [this](std::function<void()> fn) { a.safeRun("file", std::move(fn)); };
    files = std::make_unique<files::FileService>(std::move(ctx));
  }

  void setHooks() {
    AgentHooks& h = a.hooks;
    if (input) {
      h.injectMouse = [this](const Json& m) { input->onMouseMessage(m); };
      h.injectKey = [this](const Json& m) { input->onKeyMessage(m); };
      h.releaseModifiers = [this] { input->releaseAllKeys(); };
      h.releaseMouseButtons = [this] { input->onCtrl(Json::object()); };
      h.cursorPos = [this] {
        auto c = input->ackCursor();
        return std::pair{c.cx, c.cy};
      };
    }
    h.p2pOffer = [this](const Json& m) { lanes->onSignal(m); };
    h.p2pIce = [this](const Json& m) { lanes->onSignal(m); };
    h.newSessionLink = [this] { lanes->onSessionGrant(); };
    h.closeLinks = [this] { lanes->onSessionEnd(); };
    h.sessionEnded = [this] {
      if (input) input->onSessionEnd(Json::object());
      files->sessionEnded();
    };
    h.linkRTT = [this](std::int64_t ms) {
      lanes->noteRTT(ms);
      abr->noteRTT(int(std::min<std::int64_t>(ms, 1 << 30)));
    };
    h.linkSendText = [this](const std::string& t) {
      auto l = lanes->active();
      return l && l->sendText(t);
    };
    h.linkSendFileText = [this](const std::string& t) {
      auto dc = mediaChannel();
      return dc && !dc->sendText(t);
    };
    h.linkSendMedia = [this](ByteView m, bool key, std::uint64_t budget) {
      auto l = readyLink();
      if (!l) return LinkSend::noLink;
      if (budget) l->qBudget = budget;
      return l->sendBinaryKey(m, key) ? LinkSend::sent : LinkSend::refused;
    };
    h.linkBuffered = [this]() -> std::uint64_t {
      auto l = readyLink();
      return l ? l->Buffered() : 0;
    };
    h.fileChunk = [this](ByteView m) { files->onBinary(m); };
    h.files = [this](const std::string&, const Json& m) { files->onMessage(m); };
    h.bwProbe = [this](const Json&) { bwProbe(); };
    h.streamLoop = [this](Agent&, const Signal& stop) { streamLoop(stop); };
    h.statLoop = [this](Agent&, const Signal& stop) { statLoop(stop); };
    h.abrLoop = [this](Agent&, const Signal& stop) {
      abr->abrLoop([this, stop](int ms) { return sleepOrStop(stop, ms); },
                   [this] { return a.bytesSent.load(); }, [this] { return controls(a); });
    };
    h.abrReset = [this] { abr->resetABR(controls(a)); };
    h.prio = [this](bool on) { abr->focused = on; };
    h.restoreForFocus = [this] { abr->restoreForFocus(controls(a)); };
    h.noteLag = [this](std::int64_t ms) { abr->noteLag(int(std::clamp<std::int64_t>(ms, 0, 1 << 30))); };
    h.recentLag = [this]() -> std::int64_t { return abr->recentLag(); };
    h.noteSend = [this](std::chrono::microseconds d) { abr->noteSend(d); };
    h.bitrateKbps = [this]() -> std::int64_t {
      auto hc = h264Base();
      return h264::abrBitrateKbps(hc);
    };
    h.resetPacing = [this] { h264.resetPace(); };
    h.requestKey = [this] { h264.requestKey(); };
    h.ffmpegPresent = [] { return !h264::ffmpegPath().empty(); };
    h.startFFmpegInstall = [this] { installFFmpeg(); };
    h.captureSize = [this] { return cap ? cap->Size() : std::pair{0, 0}; };
    h.h264Disabled = [this] { return video::h264Disabled(a.vflags, a.clock.nowMs()); };
  }
};

}  // namespace

void wireModules(Agent& a, const ModuleOptions& opts) {
  auto m = std::make_shared<HostModules>(a);
  video::AbrHooks ah;
  ah.now = [&a] { return a.clock.nowMs(); };
  ah.peerLink = [mp = m.get()] { return mp->linkState(); };
  ah.degraded = [&a] { return a.degraded.load(); };
  ah.videoMode = [&a] { return a.videoMode(); };
  ah.videoBacklog = [&a] { return a.videoBacklog(); };
  m->abr = std::make_unique<video::Abr>(std::move(ah));
  if (opts.capture) m->makeCapture();
  if (opts.input) m->makeInput();
  {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    h264::ffmpegLocator().setDirs(ec ? "" : exe.parent_path().string(),
                                  std::filesystem::path(a.path).parent_path().string());
  }
  m->makeLanes(opts.stunServers);
  m->makeFiles();
  m->setHooks();
  a.modules = m;
}

}  // namespace omb::host

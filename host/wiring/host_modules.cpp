/*
 * Builds the host's modules for one agent and hands them over to it. Small role classes turn what
 * each module asks into calls on the Agent, and HostModules owns both the roles and the modules.
 * wireModules creates them in order of dependence: lanes, files, clipboard, input, then the
 * picture module, which refers to three of the others. Clipboard and input stay null where the
 * platform lacks them. Link callbacks that act on the agent pass a gate, which the destructor
 * closes before it drops the modules.
 */
#include "host/wiring/host_modules.h"

#include <filesystem>
#include <memory>
#include <shared_mutex>

#include "common/log.h"
#include "host/clip/clip_service.h"
#include "host/files/file_service.h"
#include "host/files/volumes.h"
#include "host/h264/ffmpeg_install.h"
#include "host/h264/ffmpeg_probe.h"
#include "host/input/input_injector.h"
#include "host/input/input_state.h"
#include "host/p2p/lanes.h"
#include "host/video/capture_platform.h"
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
    // The shared lock is held for the whole call, so callbacks can run side by side while close
    // waits for them. After close, f is dropped silently.
    std::shared_lock lk(mu);
    if (open) f();
  }
  // Once this returns no callback is running and none will start. It must not be called from
  // inside run, whose shared lock the same thread holds.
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
  // With the gate closed, fn is dropped and never runs.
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
  std::vector<std::string> readClipboardFiles() override {
    auto* cb = a.platform().clipboard.get();
    return cb ? cb->readFiles() : std::vector<std::string>{};
  }
  bool runTask(std::function<void()>& fn) override {
    a.safeRun("file", std::move(fn));
    return true;
  }
};

// The agent and the file service as the clipboard module sees them.
struct ClipHostRole final : clip::ClipHost {
  Agent& a;
  // A reference to the owning pointer, not to the service, so the methods below see when it is
  // unset and answer with nothing.
  std::unique_ptr<files::FileService>& files;
  ClipHostRole(Agent& agent, std::unique_ptr<files::FileService>& f) : a(agent), files(f) {}
  void sendJSON(const Json& m) override { a.sendJSON(m); }
  std::string sharedDir() override { return files ? files->sharedDir() : std::string{}; }
  void setClipFiles(std::vector<std::string> paths) override {
    if (files) files->setClipFiles(std::move(paths));
  }
  std::string pictureFile() override {
    return (std::filesystem::path(a.appDataDir()) / "clip" / "剪贴板图片.png").string();
  }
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

// Everything the wiring made for one agent. Members are destroyed in reverse:
// the modules first, the roles they hold on to after them.
struct HostModules {
  Agent& a;
  AgentCaptureWaker captureWaker{a};
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  LinkHostRole linkHost{a, gate};
  FileHostRole fileHost{a};
  ControlsRole controlsRole{a};
  // Stands in when the platform supplies no volume lister. Both are declared before files, which
  // is built on one of them and must go first.
  files::FixedVolumes rootOnly;
  std::unique_ptr<files::VolumeLister> volumes;
  std::shared_ptr<p2pLanes> lanes;
  std::unique_ptr<files::FileService> files;
  std::unique_ptr<InputInjector> injector;
  std::unique_ptr<InputState> input;
  std::unique_ptr<PictureModule> picture;
  ClipHostRole clipHost{a, files};
  std::unique_ptr<clip::ClipService> clip;

  explicit HostModules(Agent& agent) : a(agent) {}

  // Ends the link session while the gate still lets its last calls through, then closes the gate.
  // The modules go in an order that drops users before what they use: picture was given files and
  // input, clip reaches files through clipHost, and input was built on the injector. lanes follows
  // with the members.
  ~HostModules() {
    if (lanes) lanes->onSessionEnd();
    gate->close();
    picture.reset();
    clip.reset();
    files.reset();
    input.reset();
    injector.reset();
  }

  void makeLanes(const std::vector<std::string>& stun, std::shared_ptr<rtc::EventLoop> events) {
    lanes = p2pLanes::create(linkHost, linkHost, linkHost,
                             LinkSettings{.events = std::move(events), .stunServers = stun});
  }

  void makeFiles(HostPlatform& plat) {
    if (plat.devices) volumes = plat.devices->volumes();
    files = std::make_unique<files::FileService>(fileHost, lanes.get(), volumes ? *volumes : rootOnly, a.clock());
  }

  void makeClip(HostPlatform& plat) {
    if (plat.clipboard) clip = std::make_unique<clip::ClipService>(clipHost, *plat.clipboard, a.clock());
  }

  void makeInput(HostPlatform& plat) {
    // This text is logged when the platform has no devices to ask.
    std::string err = "no input back end";
    if (plat.devices) injector = plat.devices->input(&err);
    if (!injector) {
      logf("输入注入不可用: {}", err);
      return;
    }
    input = std::make_unique<InputState>(*injector, a, a.clock(), captureWaker);
    input->StartInputThread();
  }

  void makePicture(HostPlatform& plat, const ModuleOptions& opts, HostServices& services) {
    // Dereferences lanes and files, so both must exist by now; input may be null.
    picture = std::make_unique<PictureModule>(PictureDeps{
        .locator = services.locator,
        .installer = services.installer,
        .install = a,
        .links = *lanes,
        .files = *files,
        .input = input.get(),
        .control = a,
        .controls = controlsRole,
        .flags = a.videoFlags(),
        .clock = a.clock(),
        .capture = opts.capture && plat.devices ? plat.devices->capture() : nullptr});
    if (input) {
      auto [w, hgt] = picture->captureSize();
      // Gives the input module the picture size already known at start; a zero size is held back.
      if (w > 0 && hgt > 0) input->setCaptureSize(w, hgt);
    }
  }
};

}  // namespace

void wireModules(Agent& a, const ModuleOptions& opts, HostServices& services) {
  auto m = std::make_shared<HostModules>(a);
  HostPlatform& plat = a.platform();
  services.locator.setDirs(h264::ownExeDir(), a.appDataDir());
  m->makeLanes(opts.stunServers, services.rtcEvents);
  m->makeFiles(plat);
  m->makeClip(plat);
  // Comes before makePicture, which takes the input pointer as it is at that moment: null when
  // input is switched off or has no injector.
  if (opts.input) m->makeInput(plat);
  m->makePicture(plat, opts, services);
  AgentModules roles;
  roles.input = m->input.get();
  roles.links = m->lanes.get();
  roles.files = m->files.get();
  roles.picture = m->picture.get();
  roles.clip = m->clip.get();
  // roles holds plain pointers into m, so m is handed over together with them; this function's own
  // share ends on return.
  a.attach(roles, m);
}

}  // namespace omb::host

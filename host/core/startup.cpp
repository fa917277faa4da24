/*
 * Brings the host up in a fixed order and then stays in the connection loop until it ends. An
 * update request is handled first and skips the rest. Otherwise the data folder comes before the
 * log and configuration stored in it, and the instance lock before anything a second copy could
 * disturb. The agent is built from the loaded configuration; the embedded server, beacon and tray
 * are set up around it. Early failures return a status, while exceptions from the later stage lead
 * to a restart request.
 */
#include "host/core/startup.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/log.h"
#include "host/core/apply_mode.h"
#include "host/core/beacon.h"
#include "host/core/embedded.h"
#include "host/core/server_url.h"
#include "host/tray/tray_controller.h"

namespace omb::host {
namespace fs = std::filesystem;

namespace {

// A list of texts printed as "[a b]".
std::string argsText(const std::vector<std::string>& args) {
  std::string s = "[";
  for (std::size_t i = 0; i < args.size(); i++) {
    if (i) s += " ";
    s += args[i];
  }
  return s + "]";
}

// Append mode keeps the existing log and creates a missing one.
bool canAppend(const std::string& path) {
  std::ofstream f(path, std::ios::app);
  return bool(f);
}

}  // namespace

int runHost(const std::vector<std::string>& args, HostPlatform& plat, const StartOptions& opts) {
  // The outer result says whether the arguments ask for an update, the inner one whether the
  // request could be read; a bad request exits with 2.
  if (auto apply = update::applyRequest(args)) {
    if (*apply) return runApplyUpdate(**apply, plat, opts);
    logInit({.prefix = "host", .toStderr = true});
    logLine(apply->error().message);
    return 2;
  }
  logInit({.prefix = "host", .toStderr = true});
  std::string dataDir = appDataDir(opts.env);
  std::string err;
  if (!makeDirs(dataDir, &err)) {
    logf("创建配置目录失败: {}", err);
    return 1;
  }
  SessionIdentity sess = plat.session->currentSession();
  std::string logPath = (fs::path(dataDir) / logFileName(sess.sid)).string();
  // Trimmed before logInit opens the file for this run.
  trimLogFile(logPath);
  if (canAppend(logPath)) {
    logInit({.prefix = "host", .filePath = logPath, .toStderr = opts.logToStderr});
    logf("启动：pid={} 会话={}({}) 用户={} 参数={}", plat.system->processId(), sess.sid, sess.name, sess.user, argsText(args));
  }

  std::string lockErr;
  // False means another instance holds this session. A true result with lockErr set means the lock
  // could not be made, and start-up goes on.
  if (!plat.instance->acquire(sess.sid, &lockErr)) {
    if (plat.instance->wakeRunning(sess.sid))
      logf("本会话（sid={}）已有被控端在运行，已唤起它的界面", sess.sid);
    else
      logf("本会话（sid={}）已有被控端在运行，本次启动静默退出", sess.sid);
    return 0;
  }
  if (!lockErr.empty()) logf("创建单实例锁失败（继续启动，可能产生重复实例）: {}", lockErr);

  if (int n = plat.system->cleanupStaleSiblings(); n > 0)
    logf("启动时清理了 {} 个同会话残留实例（托盘图标重复的来源）", n);
  bool firewallOpen = plat.system->ensureFirewallRules();

  std::string exe = plat.system->executablePath();
  LoadContext ctx{
      .exeDir = exe.empty() ? std::string() : fs::path(exe).parent_path().string(),
      .defaultSharedDir = defaultSharedDir(opts.env("HOME")),
      .random = [&plat](std::uint8_t* p, std::size_t n) { return plat.system->randomBytes(p, n); },
  };
  std::string cfgPath = (fs::path(dataDir) / "config.json").string();
  ConfigLoad loaded = loadConfig(cfgPath, ctx);
  if (!loaded.error.empty()) {
    logf("启动失败：{}", loaded.error);
    return 1;
  }

  Clock& clock = opts.clock ? *opts.clock : systemClock();
  // "-hidden": no window at start-up (a service); a later start shows it.
  bool hidden = std::find(args.begin(), args.end(), "-hidden") != args.end();
  AgentSettings settings = opts.settings;
  settings.startedHidden = hidden;
  Agent agent(loaded.cfg, cfgPath, sess, plat, clock, settings);
  std::unique_ptr<LanBeacon> beacon;
  EmbeddedStart embedded;
  std::unique_ptr<tray::TrayController> tray;  // destroyed before the agent
  try {
    if (isLocalServer(loaded.cfg.server)) {
      embedded = startEmbeddedSignal(opts.embeddedFirstPort, opts.embeddedLastPort);
      if (embedded.error.empty()) {
        agent.useServer("http://127.0.0.1:" + std::to_string(embedded.port));
        beacon = LanBeacon::start(loaded.cfg.deviceID, embedded.port, opts.beaconFirstPort, opts.beaconLastPort);
      } else {
        logf("内置信令启动失败：{}（仍尝试连接 {}）", embedded.error, agent.serverURL());
      }
    }
    // The tray outlives this call (it is the platform's), so the wake thread
    // may still reach it after the controller is gone.
    TrayUi* ui = plat.tray.get();
    if (ui) {
      tray = std::make_unique<tray::TrayController>(
          agent, *ui,
          tray::TrayFacts{.elevated = plat.system->elevated(),
                          .embeddedPort = embedded.error.empty() ? embedded.port : 0,
                          .firewallOpen = firewallOpen,
                          .dataDir = dataDir,
                          .logPath = logPath});
      // A null ui makes the wake handler below log the request without trying to show a panel.
      if (!tray->start(!hidden)) ui = nullptr;
    }
    plat.instance->onWake([ui] {
      logLine("收到同会话新启动的唤起请求");
      if (ui) ui->showPanel();
    });
    // Runs before startBackground, so the modules are hooked up when the tasks begin.
    if (opts.wire) opts.wire(agent);
    logf("启动：会话={} 用户={} 识别码={}", sess.sid, sess.user, loaded.cfg.deviceID);
    agent.startBackground();
    if (opts.ready) opts.ready(agent);
    agent.connectLoop();
  } catch (const std::exception& e) {
    logf("主协程崩溃：{}\n{}", e.what(), plat.system->stackDump());
    agent.restartSelf("main panic");
  }
  // Dropped on both the normal and the exception path, before the agent and tray are destroyed.
  plat.instance->onWake(nullptr);
  return 0;
}

}  // namespace omb::host

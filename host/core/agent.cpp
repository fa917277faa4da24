/*
 * Builds and tears down the host agent, routes what it sends, and supervises its background tasks.
 * Outgoing messages split by kind: signaling goes straight to the server WebSocket, while other
 * text, file control and media try the peer link first and fall back to the WebSocket unless
 * direct-only is on. Background loops go through safeRun, which turns an escaped exception into a
 * process restart. They wait on the quit signal, so closing it ends them before the destructor
 * joins. Connection state sits under wmu, configuration and session state under mu, and the task
 * list under tasksMu.
 */
#include "host/core/agent.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "host/core/server_conn.h"
#include "host/core/version.h"
#include "host/update/update_files.h"
#include "host/update/versions.h"

namespace omb::host {

Agent::Agent(Config c, std::string p, SessionIdentity s, HostPlatform& pl, Clock& clk, AgentSettings st)
    : plat(pl), clock_(clk), settings(st), cfg(std::move(c)), path(std::move(p)), sess(std::move(s)) {
  serverURL_ = normalizeServer(cfg.server);
  ctrl = CtrlState{cfg.fps, cfg.scale, cfg.quality, ""};
  keepDiscon = cfg.keepDiscon;
  // The key from the configuration and the lock path from the settings take precedence; the
  // built-in key and the derived lock path serve only when those are empty.
  updater_ = std::make_unique<update::Updater>(
      *this, update::UpdateSettings{
                 .version = std::string(kVersion),
                 .publicKey = cfg.updateKey.empty() ? update::builtinUpdateKey() : cfg.updateKey,
                 .lockPath = settings.updateLockPath.empty() ? update::updateLockPath(envValue) : settings.updateLockPath,
                 .tempDir = settings.updateTempDir,
                 .caFile = cfg.tlsCAFile,
             });
}

// The stop signals come before the joins, because the loops leave their waits only once their
// signal or queue is closed. The list is swapped out and joined without tasksMu, since a task
// still finishing may call spawn, which takes that lock; tasksClosed makes such a call do nothing.
// It must not run on a spawned task, which would then join itself.
Agent::~Agent() {
  shutdown();
  stopStream();
  quit->close();
  ackCh.close();
  std::list<Task> all;
  {
    std::lock_guard lk(tasksMu);
    tasksClosed = true;
    all.swap(tasks);
  }
  for (auto& t : all)
    if (t.th.joinable()) t.th.join();
}

void Agent::attach(AgentModules m, std::shared_ptr<void> owner) {
  mods = m;
  modules = std::move(owner);
}

// Only the working address changes. cfg.server keeps its value, so save() does not write this one
// to disk.
void Agent::useServer(std::string url) {
  std::lock_guard lk(mu);
  serverURL_ = std::move(url);
}

std::string Agent::serverURL() {
  std::lock_guard lk(mu);
  return serverURL_;
}

// The fields under mu agree with each other, but the atomics are read one by one afterwards, so a
// snapshot taken during a change can mix old and new values.
AgentStatus Agent::status() const {
  AgentStatus s;
  {
    std::lock_guard lk(mu);
    s.serverURL = serverURL_;
    s.viewerIP = viewerIP;
    s.perm = perm;
    s.ctrl = ctrl;
  }
  s.mode = videoMode();
  s.online = online.load();
  s.active = active.load();
  s.paused = paused.load();
  s.sessionPaused = sessPaused.load();
  s.directOnly = directOnly_.load();
  s.focused = focused.load();
  s.keepDiscon = keepDiscon.load();
  s.degraded = vflags.degraded.load();
  s.clientPNG = vflags.clientPNG.load();
  s.fullFrameWanted = vflags.forceFull.load();
  s.lastInputIt = lastInputIt.load();
  s.lastMsgAt = lastMsgAt.load();
  s.refreshRequests = refreshReq.load();
  s.generations = generations.load();
  s.ackDropped = ackChDropped.load();
  s.sendDropped = sendDropped.load();
  s.bytesSent = bytesSent.load();
  s.bytesOffered = vidBytes.load();
  s.dropAt = dropAt.load();
  return s;
}

void Agent::requestFullFrame() { vflags.forceFull = true; }

std::string Agent::appDataDir() { return std::filesystem::path(path).parent_path().string(); }

void Agent::sendJSON(const std::string& json) {
  if (auto m = parseObject(json)) sendJSON(*m);
}

// Waits in slices of at most 100 ms so that ending() is checked in between: 250 ms becomes 100,
// 100 and 50. Returns false when the agent is shutting down.
bool Agent::sleep(int ms) {
  for (int left = ms; left > 0 && !ending(); left -= 100)
    if (!clock_.sleepFor(std::min(left, 100), loopStop.get())) break;
  return !ending();
}

// The configuration is copied first so that mu is not held during the file write.
void Agent::save() {
  Config copy;
  {
    std::lock_guard lk(mu);
    copy = cfg;
  }
  saveConfig(path, copy);
}

Config Agent::config() const {
  std::lock_guard lk(mu);
  return cfg;
}

// ---- outbound

bool isSignaling(std::string_view t) {
  if (t.starts_with("p2p.") || t.starts_with("agent.") || t.starts_with("auth.") ||
      t.starts_with("video."))
    return true;
  // These match as whole names, unlike the prefixes above: "session.close" is signaling, but a
  // "session." type not listed here takes the ordinary route.
  for (std::string_view s : {"stat", "bw.start", "bw.end", "refresh", "input.ack", "session.uipi",
                             "session.close", "session.paused", "session.resumed", "ops.exec.result",
                             "session.redirect.result"})
    if (t == s) return true;
  return false;
}

void Agent::sendJSON(const Json& m) {
  auto text = encodeJSON(m);
  if (!text) return;
  auto it = m.find("t");
  if (it != m.end() && it->is_string() && isSignaling(it->get_ref<const std::string&>()))
    sendJSONWSRaw(std::move(*text));
  else
    sendText(std::move(*text));
}

// A message with no connection is discarded without being counted; sendDropped counts just those a
// live connection refused.
void Agent::sendJSONWSRaw(std::string text) {
  std::lock_guard lk(wmu);
  if (ws && !ws->send(std::move(text), {}, true)) sendDropped++;
}

void Agent::sendText(std::string text) {
  if (mods.links && mods.links->sendText(text)) return;
  if (directOnly_.load()) return;
  sendJSONWSRaw(std::move(text));
}

bool Agent::sendFileJSON(const Json& m, bool viaPeerLink) {
  auto text = encodeJSON(m);
  if (!text) return false;
  if (viaPeerLink) {
    // The link gets a copy of the text, because the WebSocket fallback below still needs it when
    // the link declines.
    if (mods.links && mods.links->sendFileText(*text)) return true;
    if (directOnly_.load()) return false;
  }
  // Queued, never waited for: this runs on the connection's own read loop,
  // and the queue keeps it in order with the chunks written after it.
  std::lock_guard lk(wmu);
  return ws && ws->send(std::move(*text), {}, true);
}

// The link's answer decides the route. A refusal is final: the message is dropped and never
// diverted to the WebSocket, and dropAt records the time. Only the absence of a link leads to the
// fallback. vidBytes grows before the outcome is known, so it counts offered bytes, while
// bytesSent counts accepted ones.
bool Agent::sendVideoKey(ByteView msg, bool key) {
  auto n = std::int64_t(msg.size());
  vidBytes += n;
  LinkSend r = LinkSend::noLink;
  if (mods.links) r = mods.links->sendMedia(msg, key, inflightBudgetNow());
  if (r == LinkSend::sent) {
    bytesSent += n;
    return true;
  }
  if (r == LinkSend::refused) {
    vflags.dropped++;
    dropAt = clock_.nowMs();
    return false;
  }
  if (directOnly_.load()) {
    vflags.dropped++;
    return false;
  }
  // A new generation waits for this loop on the thread that would write the
  // message: the old loop gives up the wait instead of holding the switch.
  return sendBinaryOK(msg, &streamSwitching_);
}

bool Agent::sendBinaryOK(ByteView msg) { return sendBinaryOK(msg, nullptr); }

// wmu is held only to copy the pointer. The wait can last 20 seconds, and holding the lock through
// it would block every other sender; the shared pointer keeps the connection alive meanwhile.
bool Agent::sendBinaryOK(ByteView msg, const std::atomic<bool>* abandon) {
  std::shared_ptr<ServerConn> conn;
  {
    std::lock_guard lk(wmu);
    conn = ws;
  }
  if (!conn) return false;
  auto took = conn->sendWait({}, Bytes(msg.begin(), msg.end()), false, std::chrono::milliseconds(20000), abandon);
  if (!took) return false;
  bytesSent += std::int64_t(msg.size());
  if (mods.picture) mods.picture->noteSend(*took);
  return true;
}

std::uint64_t Agent::videoBacklog() { return mods.links ? mods.links->buffered() : 0; }

// Takes the first positive rate among the peak, the current rate and the picture module's bitrate,
// else 3000 kbps.
std::uint64_t Agent::inflightBudgetNow() {
  std::int64_t k = vflags.ratePeak.load();
  if (k <= 0) k = vflags.rateKbps.load();
  if (k <= 0 && mods.picture) k = mods.picture->bitrateKbps();
  if (k <= 0) k = 3000;
  // A fifth of a second of traffic in bytes: 3000 kbps gives 75000. The clamp keeps very low or
  // high rates within 16 to 512 KiB.
  std::int64_t b = std::clamp<std::int64_t>(k * 1000 / 8 / 5, 16384, 524288);
  std::int64_t au = mods.picture ? mods.picture->meanUnitBytes() : 0;
  std::int64_t kk = mods.picture ? mods.picture->lastKeyKiB() : 0;
  // Leaves room for three average units, and for one and a half times the last key picture (1536
  // bytes per KiB): a 100 KiB key raises the budget to 153600. The final cap of 1 MiB overrides
  // both.
  if (au > 0) b = std::max<std::int64_t>({b, 3 * au, 65536});
  if (kk > 0) b = std::max<std::int64_t>(b, kk * 1536);
  return std::uint64_t(std::min<std::int64_t>(b, 1048576));
}

// A round-trip time older than 2.5 seconds, or never measured, is reported as 0.
std::pair<std::int64_t, std::int64_t> Agent::linkSignals() {
  std::int64_t lag = mods.picture ? mods.picture->recentLag() : 0;
  std::int64_t at = rttAt.load(), rtt = 0;
  if (at > 0 && clock_.monoMs() - at <= 2500) rtt = lastRTT.load();
  return {lag, rtt};
}

void Agent::onP2PMessage(bool isText, ByteView msg) {
  if (msg.empty()) return;
  if (isText)
    onText(std::string_view(reinterpret_cast<const char*>(msg.data()), msg.size()), Origin::link);
  else
    onBinary(msg);
}

// ---- tasks and supervision

void Agent::reapTasks() {
  for (auto it = tasks.begin(); it != tasks.end();) {
    if (it->done->load()) {
      if (it->th.joinable()) it->th.join();
      it = tasks.erase(it);
    } else {
      ++it;
    }
  }
}

// Finished threads are collected on each new start, so the list does not grow with short tasks. An
// exception leaving fn would terminate the process, which is why safeRun catches them inside.
void Agent::spawn(std::function<void()> fn) {
  std::lock_guard lk(tasksMu);
  if (tasksClosed) return;
  reapTasks();
  auto done = std::make_shared<std::atomic<bool>>(false);
  Task t;
  t.done = done;
  t.th = std::thread([fn = std::move(fn), done] {
    fn();
    done->store(true);
  });
  tasks.push_back(std::move(t));
}

void Agent::safeRun(std::string name, std::function<void()> body) {
  spawn([this, name = std::move(name), body = std::move(body)] {
    std::string failure;
    try {
      body();
      return;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    logf("任务 {} 崩溃：{}\n{}", name, failure, plat.system->stackDump());
    restartSelf("任务 " + name + " 异常退出");
  });
}

std::string Agent::installedPath() {
  auto p = plat.system->executablePath();
  if (!p.empty()) return p;
  return (std::filesystem::path(appDataDir()) / "OmbervaleHost").string();
}

std::string Agent::updateTarget() {
  std::string p = installedPath();
  if (!plat.system->isRegularFile(p)) {
    auto exe = plat.system->executablePath();
    if (!exe.empty()) p = exe;
  }
  return p;
}

// The replacement is launched before this process exits, as nothing here could start it
// afterwards. The delay blocks the calling thread.
void Agent::restartSelf(const std::string& reason) {
  std::string p = updateTarget();
  logf("重启助手进程：{}（{}）", reason, p);
  plat.system->launchRestart(p, settings.startedHidden);
  std::this_thread::sleep_for(std::chrono::milliseconds(settings.restartExitDelayMs));
  plat.system->exitProcess(1);
}

namespace {
// Durations as whole seconds with unit letters: 41s, 1m5s, 1h0m0s.
std::string secondsText(std::int64_t s) {
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m" + std::to_string(s % 60) + "s";
  // 3725 seconds gives 1 hour, 62 % 60 = 2 minutes and 5 seconds: 1h2m5s.
  return std::to_string(s / 3600) + "h" + std::to_string(s / 60 % 60) + "m" + std::to_string(s % 60) + "s";
}
}  // namespace

std::string Agent::heartbeatLine() {
  return fmt::format("心跳：任务数={} 堆内存={:.1f}MiB 在线={} 会话={}", plat.system->liveThreads(),
                     plat.system->heapMiB(), online.load(), active.load());
}

// Silence counts only while online and after a first message. With the default 40000 ms limit,
// exactly 40000 passes and 40600 restarts, logged as 41s after rounding.
bool Agent::watchdogCheck() {
  if (!online.load()) return false;
  std::int64_t last = lastMsgAt.load();
  if (last == 0) return false;
  std::int64_t silent = clock_.monoMs() - last;
  if (silent <= settings.watchdogSilenceMs) return false;
  std::int64_t secs = (silent + 500) / 1000;
  logf("看门狗：WS 读循环已 {} 未收到任何消息（阈值 {}），进程仍在但已不再响应服务器\n{}",
       secondsText(secs), secondsText(settings.watchdogSilenceMs / 1000), plat.system->stackDump());
  restartSelf("读循环卡死 " + secondsText(secs));
  return true;
}

// Modules must be attached first, since the clipboard watcher starts only if its module is present
// now.
void Agent::startBackground() {
  safeRun("ackLoop", [this] { ackLoop(*quit); });
  cleanupUpdates();
  safeRun("heartbeat", [this] {
    while (clock_.sleepFor(settings.heartbeatMs, quit.get())) logLine(heartbeatLine());
  });
  safeRun("watchdog", [this] {
    while (clock_.sleepFor(settings.watchdogEveryMs, quit.get()))
      if (watchdogCheck()) return;
  });
  if (auto* c = mods.clip)
    safeRun("clipboard", [this, c] {
      while (clock_.sleepFor(settings.clipPollMs, quit.get()))
        if (active.load()) c->watchTick();
    });
}

// ---- versions

int compareVersions(std::string_view a, std::string_view b) { return update::cmpVer(a, b); }

}  // namespace omb::host

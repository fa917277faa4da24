// The dispatcher: every text message from the server or the peer link.
#include <algorithm>
#include <limits>

#include "common/log.h"
#include "common/text.h"
#include "host/core/agent.h"
#include "host/core/version.h"
#include "host/update/versions.h"

namespace omb::host {
namespace {

// Types that only the signaling server may send; a peer link could forge them.
bool serverOnly(std::string_view t) {
  for (std::string_view s : {"session.start", "session.grant", "session.end", "relay.on", "relay.off",
                             "agent.code.sync", "agent.update", "kicked", "relay.welcome"})
    if (t == s) return true;
  return false;
}

// A boolean, or a number (non-zero = true); none when absent or other.
std::optional<bool> flagField(const Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  return std::nullopt;
}

bool isNumber(const Json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_number();
}

// Saturates where a plain cast would wrap: 5000000000 becomes 2147483647, which the permission
// limits then cut down, instead of 705032704, which has nothing to do with the request.
int clampInt(std::int64_t v) {
  return int(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

bool validPref(std::string_view p) {
  for (std::string_view s : {"smooth", "balanced", "fixed", "turbo", "fixfps", "fixres"})
    if (p == s) return true;
  return false;
}

}  // namespace

// A message passes through parsing, the type check, the verification gate, handle() and, for mouse
// and key input, an acknowledgement. Unparsable text is dropped and logged only when the drop
// counter returns a non-zero count, so a flood of it need not fill the log.
void Agent::onText(std::string_view text, Origin from) {
  auto m = parseObject(text);
  if (!m) {
    std::lock_guard lk(badTextMu_);
    if (auto n = badTexts_.drop(clock_.monoMs()))
      logf("控制端消息无法解析（过大、嵌套过深或格式错误），已丢弃 {} 条", n);
    return;
  }
  std::string type = msgType(*m);
  if (type.empty()) return;
  // Before "it": a dropped input is neither counted nor acknowledged.
  if (!admit(gateOf(type))) return;
  std::int64_t it = 0;
  if (isNumber(*m, "it")) {
    it = numInt(*m, "it");
    if (it >= 1) lastInputIt = it;
    else it = 0;
  }
  handle(type, *m, from);
  // Built after handle() so that the cursor position reflects this input; without an input part it
  // is -1, -1. Messages without a positive "it" get no acknowledgement.
  if ((type == "mouse" || type == "key") && it >= 1) {
    auto [x, y] = mods.input ? mods.input->cursor() : std::pair{-1, -1};
    Json ack{{"t", "input.ack"}, {"it", it}, {"cx", x}, {"cy", y}};
    auto s = encodeJSON(ack);
    // A full queue must not hold up input handling, so the acknowledgement is given up and
    // counted. ackLoop sends the queued ones.
    if (s && !ackCh.tryPush(std::move(*s))) ackChDropped++;
  }
}

// The size is tested first, so data[0] is not read from an empty message; a message with nothing
// after its first two bytes is dropped as well. Chunks need the same verification as the "file."
// messages.
void Agent::onBinary(ByteView data) {
  // File chunks (kind 2) are the only binary message a viewer sends.
  if (data.size() <= 2 || data[0] != 2) return;
  if (!admit(Gate::gated)) return;
  if (mods.files) mods.files->onChunk(data);
}

// Server-only types from any other origin are dropped without a reply. Work handed to safeRun
// captures its message and module pointer by value, because `m` belongs to the caller and may be
// gone when the task runs.
void Agent::handle(const std::string& t, const Json& m, Origin from) {
  if (from != Origin::server && serverOnly(t)) return;
  if (t == "ping") return onPing(m);
  if (t == "fb") return onFb(m);
  if (t == "ctrl") return onCtrl(m);
  if (t == "prio") return onPrio(m);
  if (t == "mouse") return onMouse(m);
  if (t == "key") {
    if (mods.input) mods.input->key(m);
    // A key message without a "code" is still passed to the input part but does not wake the
    // capture.
    if (!strField(m, "code").empty()) wakeCapture();
    return;
  }
  if (t == "keys.reset") return releaseModifiers();
  if (t == "video.cap") return onVideoCap(m);
  if (t == "media.transport") {
    if (!boolField(m, "reliable")) logLine("控制端声明视频通道不可靠；本端仍按可靠有序处理（忽略）");
    return;
  }
  if (t == "refresh") return onRefresh();
  if (t == "stream.pause") return onStreamPause();
  if (t == "stream.resume") return onStreamResume();
  if (t == "session.start") return onSessionStart(m);
  if (t == "session.grant") return onSessionGrant(m);
  if (t == "session.end") return onSessionEnd();
  if (t == "relay.on") return onRelayOn();
  if (t == "relay.off") return onRelayOff();
  if (t == "auth.req") return onAuthReq(m);
  if (t == "agent.code.sync") return onCodeSync(m);
  if (t == "agent.update") return onAgentUpdate(m);
  if (t == "p2p.offer") {
    if (auto* l = mods.links) safeRun("p2p.offer", [l, m] { l->onSignal(m); });
    return;
  }
  if (t == "p2p.ice") {
    if (mods.links) mods.links->onSignal(m);
    return;
  }
  if (t == "bw.probe") {
    if (auto* p = mods.picture) safeRun("bw.probe", [p] { p->bandwidthProbe(); });
    return;
  }
  if (t == "fs.list" || t == "fs.get" || t == "file.list" || t == "file.get") {
    if (auto* f = mods.files) safeRun(t, [f, t, m] { f->onMessage(t, m); });
    return;
  }
  // These run inline, as the chunks in onBinary do, so begin, data and end reach the file module
  // in the order they arrive. Separate tasks could overtake each other.
  if (t == "file.begin" || t == "file.end") {
    if (mods.files) mods.files->onMessage(t, m);
    return;
  }
  // A missing or malformed "on" counts as off, so capture starts only on a clear request.
  if (t == "audio") return setAudio(flagField(m, "on").value_or(false));
  if (t == "clip.get" || t == "clip.set" || t == "clip.image" || t == "clip.setfiles") {
    if (mods.clip) mods.clip->onMessage(t, m);
    return;
  }
  // "relay.welcome", "kicked" and unknown types: nothing.
}

// The timestamp is echoed as it came, whatever its JSON type, and is null when absent.
void Agent::onPing(const Json& m) {
  Json pong{{"t", "pong"}, {"ts", nullptr}};
  if (auto it = m.find("ts"); it != m.end()) pong["ts"] = *it;
  sendJSON(pong);
}

// Lag and round-trip time are independent; either may be missing. lastRTT keeps the number as
// received, while the modules get at least 0: an "rtt" of -5 is stored as -5 and passed on as 0.
void Agent::onFb(const Json& m) {
  if (isNumber(m, "lag") && mods.picture) mods.picture->noteLag(numInt(m, "lag"));
  if (isNumber(m, "rtt")) {
    std::int64_t rtt = numInt(m, "rtt");
    lastRTT = rtt;
    rttAt = clock_.monoMs();
    rtt = std::max<std::int64_t>(rtt, 0);
    if (mods.links) mods.links->noteRTT(rtt);
    if (mods.picture) mods.picture->noteRtt(rtt);
  }
}

// The caller holds `mu`. Out-of-range numbers go to the permitted maximum, not to the nearest
// bound: with MaxFPS 30, both 60 and 0 become 30. An unknown preference becomes "smooth".
void Agent::clampCtrlLocked() {
  if (ctrl.FPS > perm.MaxFPS || ctrl.FPS < 1) ctrl.FPS = perm.MaxFPS;
  if (ctrl.Scale > perm.MaxScale || ctrl.Scale < 1) ctrl.Scale = perm.MaxScale;
  if (ctrl.Quality > perm.MaxQual || ctrl.Quality < 1) ctrl.Quality = perm.MaxQual;
  if (!validPref(ctrl.Pref)) ctrl.Pref = "smooth";
}

// Fields that are absent keep their present value. The calls into the picture module and
// setKeepDiscon come after the locked block, since setKeepDiscon takes `mu` itself.
void Agent::applyCtrl(const Json& m) {
  bool resetPace = false;
  {
    std::lock_guard lk(mu);
    if (isNumber(m, "fps")) {
      ctrl.FPS = clampInt(numInt(m, "fps"));
      // Compared before clamping, so lastCtrlFPS holds the requested rate. With a limit of 30, a
      // repeated request for 60 finds 60 here and leaves the pacing alone, although ctrl.FPS is
      // 30.
      if (ctrl.FPS != lastCtrlFPS) {
        lastCtrlFPS = ctrl.FPS;
        resetPace = true;
      }
    }
    if (isNumber(m, "scale")) ctrl.Scale = clampInt(numInt(m, "scale"));
    if (isNumber(m, "quality")) ctrl.Quality = clampInt(numInt(m, "quality"));
    if (auto it = m.find("pref"); it != m.end() && it->is_string()) ctrl.Pref = it->get<std::string>();
    if (auto png = flagField(m, "png")) vflags.clientPNG = *png;
    clampCtrlLocked();
  }
  if (resetPace && mods.picture) mods.picture->resetPacing();
  if (auto kd = flagField(m, "keep_discon")) {
    if (setKeepDiscon(*kd)) logf("断连保画面：{}（已写入 config.json）", *kd ? "开" : "关");
  }
}

// The exchange turns a repeated value into a no-op, which spares a file write for each "ctrl"
// message that carries the same flag. True means the setting changed, not that saving succeeded.
bool Agent::setKeepDiscon(bool on) {
  if (keepDiscon.exchange(on) == on) return false;
  {
    std::lock_guard lk(mu);
    cfg.keepDiscon = on;
  }
  save();
  return true;
}

CtrlState Agent::getCtrl() const {
  std::lock_guard lk(mu);
  return ctrl;
}

void Agent::releaseModifiers() {
  if (mods.input) mods.input->releaseModifiers();
}

// The result of the push is ignored: input handling must not depend on whether the queue took one
// more wake-up.
void Agent::wakeCapture() { captureWake.tryPush('w'); }

// The releases, the bitrate reset and the full frame happen for every "ctrl", even one that
// changes no setting.
void Agent::onCtrl(const Json& m) {
  applyCtrl(m);
  if (mods.picture) mods.picture->resetBitrate();
  releaseModifiers();
  if (mods.input) mods.input->releaseMouseButtons();
  vflags.forceFull = true;
}

void Agent::onMouse(const Json& m) {
  // The input part keeps the button state and wakes the capture itself.
  if (mods.input) return mods.input->mouse(m);
  std::string act = strField(m, "act");
  // Without an input part, plain movement does not wake the capture.
  if (act == "down" || act == "up" || act == "wheel") wakeCapture();
}

// focus() is told of every valid message, while restoreForFocus() runs only on the change from
// background to focus. The time limit at the end affects the log line alone; by then the state has
// been applied.
void Agent::onPrio(const Json& m) {
  auto on = flagField(m, "on");
  if (!on) return;
  if (mods.picture) mods.picture->focus(*on);
  if (focused.exchange(*on) == *on) return;
  if (*on && mods.picture) mods.picture->restoreForFocus();
  std::int64_t now = clock_.monoMs();
  std::lock_guard lk(prioMu);
  if (prioLoggedAt != 0 && now - prioLoggedAt < 2000) return;
  prioLoggedAt = now;
  logf("画面优先级：{}", *on ? "焦点" : "背景");
}

// The two times are set only on entering h264. Repeating the mode while it is active keeps the
// original start.
void Agent::setMode(const std::string& md) {
  std::unique_lock lk(modeMu);
  if (md == "h264" && mode != "h264") {
    h264Since = clock_.nowMs();
    lastAUAt = h264Since;
  }
  mode = md;
}

// Before any mode is chosen the answer is "jpeg".
std::string Agent::videoMode() const {
  std::shared_lock lk(modeMu);
  return mode.empty() ? "jpeg" : mode;
}

// H.264 needs three things: the controller asks for it, an encoder is present and it has not been
// disabled. Otherwise the mode falls back to JPEG and the controller is told. Installing the
// encoder is tried only when its absence is the sole obstacle.
void Agent::onVideoCap(const Json& m) {
  std::string codec = strField(m, "codec");
  bool want = codec == "h264";
  bool disabled = mods.picture && mods.picture->h264Disabled();
  bool present = mods.picture && mods.picture->encoderPresent();
  if (want && present && !disabled) {
    setMode("h264");
  } else {
    setMode("jpeg");
    Json reply{{"t", "video.mode"}, {"codec", "jpeg"}};
    if (want && disabled) reply["reason"] = "h264_unusable";
    sendJSON(reply);
    if (auto* p = mods.picture; want && !disabled && !present && p)
      safeRun("ffmpegInstall", [p] { p->installEncoder(); });
  }
  logf("控制端解码能力: {} → 使用 {}", quoteText(codec, 32), videoMode());
  // A running stream is started again after the choice, with a full frame first, so the controller
  // does not have to build on a picture from the earlier mode.
  if (active.load()) {
    vflags.forceFull = true;
    startStream();
  }
}

void Agent::onAgentUpdate(const Json& m) {
  std::string v = strField(m, "version");
  // The format is checked first, so compareVersions sees only accepted strings. An equal version
  // compares as 0 and is ignored along with older ones.
  if (!update::safeVersion(v) || compareVersions(v, kVersion) <= 0) {
    logf("忽略推送更新 {}（当前 v{}）", quoteText(v, 64), kVersion);
    return;
  }
  logf("服务器推送更新：{}", quoteText(v, 64));
  sendJSON(Json{{"t", "agent.update.ack"}, {"version", v}, {"sid", sess.sid}});
  pushUpdate(v);
}

// The 500 ms limit on each wait lets the loop notice `stop` while the queue is empty. Sending from
// here keeps a slow connection from delaying the thread that handles input.
void Agent::ackLoop(const StopSignal& stop) {
  while (!stop.closed()) {
    auto m = ackCh.popFor(std::chrono::milliseconds(500));
    if (m) sendJSONWSRaw(std::move(*m));
  }
}

}  // namespace omb::host

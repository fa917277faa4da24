// Session grant, verification, pausing and stream generations.
#include <algorithm>
#include <limits>

#include "common/log.h"
#include "common/text.h"
#include "host/core/agent.h"
#include "host/core/generation.h"

namespace omb::host {

// A new viewer starts unverified, whatever the previous one had reached.
void Agent::onSessionStart(const Json& m) {
  std::string ip = strField(m, "viewer_ip");
  {
    std::lock_guard lk(mu);
    viewerIP = ip;
    gate.reset();
  }
  lastInputIt = 0;
  logf("有控制端请求连接 ({})", quoteText(ip, 64));
}

// The limits must be stored before startStream, because resetSessionCtrl fits the new stream's
// settings to them.
void Agent::onSessionGrant(const Json& m) {
  if (auto p = m.find("perm"); p != m.end() && p->is_object()) {
    std::lock_guard lk(mu);
    // A missing or non-numeric key keeps the earlier limit. Values outside int are clamped, not
    // wrapped: 3000000000 becomes 2147483647.
    auto take = [&](const char* key, int& out) {
      auto it = p->find(key);
      if (it != p->end() && it->is_number()) {
        std::int64_t v = numInt(*p, key);
        out = int(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
      }
    };
    take("max_fps", perm.MaxFPS);
    take("max_scale", perm.MaxScale);
    take("max_quality", perm.MaxQual);
    take("max_kbps", perm.MaxKbps);
    if (auto it = p->find("tier"); it != p->end() && it->is_string()) perm.Tier = it->get<std::string>();
    clampCtrlLocked();
  }
  if (auto d = m.find("direct_only"); d != m.end() && d->is_boolean() && !d->get<bool>())
    logLine("服务端要求关闭仅直连（direct_only=false）：已忽略，中转永久禁用");
  // Set again for each grant, so a relay permission from onRelayOn does not carry over into the
  // next session.
  directOnly_ = true;
  active = true;
  vflags.forceFull = true;
  if (mods.picture) {
    auto [w, h] = mods.picture->captureSize();
    if (w > 0) sendJSON(Json{{"t", "agent.screen"}, {"w", w}, {"h", h}});
  }
  logf("会话已授权，开始推流（编码 {}）", videoMode());
  auto turn = turnFromMessage(m);
  if (turn) logf("信令服务器提供 TURN 中继 {}", quoteText(turn->url, 128));
  if (mods.links) mods.links->sessionGranted(std::move(turn));
  startStream();
}

void Agent::onSessionEnd() {
  active = false;
  stopStream();
  lastInputIt = 0;
  // Keys the viewer held down would otherwise stay pressed on the host after it has gone.
  releaseModifiers();
  if (mods.input) mods.input->sessionEnded();
  if (mods.files) mods.files->sessionEnded();
  if (mods.links) mods.links->closeAll();
  {
    std::lock_guard lk(mu);
    viewerIP.clear();
    gate.reset();
  }
  logLine("会话结束");
}

void Agent::onRelayOn() {
  // mediaPathOpen now returns true without asking for a ready link.
  directOnly_ = false;
  logLine("服务端已放行备用通道（手机端直连失败）：媒体可在 P2P 未就绪时经 WS 发送");
  wakeCapture();
}

void Agent::onRelayOff() {
  directOnly_ = true;
  logLine("中转已结束，恢复仅直连策略");
}

void Agent::onAuthReq(const Json& m) {
  if (strField(m, "mode") != "code") return;
  std::string value = strField(m, "value");
  Json answer;
  {
    std::lock_guard lk(mu);
    std::int64_t now = clock_.monoMs() / 1000;
    // During the lock even the right code is refused, and tries are not counted. A fifth miss at
    // second 100 sets codeLockAt to 160: second 159 is refused, second 160 is compared again, with
    // the count back at 0.
    if (now < codeLockAt) {
      answer = Json{{"t", "auth.fail"}, {"msg", "尝试次数过多，请 1 分钟后再试"}};
    } else if (value == cfg.code) {
      codeFails = 0;
      codeLockAt = 0;
      gate.opened();
      answer = Json{{"t", "auth.ok"}};
    } else {
      if (++codeFails >= 5) {
        codeLockAt = now + 60;
        codeFails = 0;
      }
      answer = Json{{"t", "auth.fail"}, {"msg", "验证码不正确"}};
    }
  }
  sendJSON(answer);
}

void Agent::onCodeSync(const Json& m) {
  auto it = m.find("code");
  if (it == m.end() || !it->is_string() || it->get<std::string>().empty()) return;
  bool wasOpen = false;
  {
    std::lock_guard lk(mu);
    // Compared before the assignment below, so a repeat of the same code leaves the gate alone and
    // releases nothing.
    if (cfg.code != it->get_ref<const std::string&>()) {
      // Without a code every controller could act.
      wasOpen = cfg.code.empty() || gate.verified();
      gate.codeChanged();
    }
    cfg.code = it->get<std::string>();
  }
  logLine("验证码已由其他桌面更新");
  // The controller loses the host: nothing it held down stays pressed.
  if (wasOpen) {
    releaseModifiers();
    if (mods.input) mods.input->releaseMouseButtons();
  }
}

// The verdict is taken under mu, but the request for a code goes out after the lock is released.
bool Agent::admit(Gate g) {
  if (g == Gate::open) return true;
  AuthGate::Verdict v;
  {
    std::lock_guard lk(mu);
    v = gate.admit(g, !cfg.code.empty());
  }
  if (v == AuthGate::Verdict::dropAndAsk) sendJSON(Json{{"t", "auth.need"}});
  return v == AuthGate::Verdict::pass;
}

void Agent::onRefresh() {
  refreshReq++;
  if (mods.picture) mods.picture->requestKey();
  vflags.forceFull = true;
  resumeFromPause("收到 refresh");
}

void Agent::onStreamPause() {
  if (paused.load()) return;
  // Only the dispatcher's tasks set it; a racing second pause logs at most twice.
  if (paused.exchange(true)) return;
  pausedAt = clock_.monoMs();
  logLine("控制端画面不可见，暂停推流（不抓屏、不编码）");
}

void Agent::onStreamResume() {
  if (paused.load()) logLine("控制端恢复可见，继续推流");
  resumeFromPause("stream.resume");
}

bool Agent::resumeFromPause(std::string_view reason) {
  // The exchange lets one of several racing callers do the resume; the others get false.
  if (!paused.exchange(false)) return false;
  std::int64_t at = pausedAt.load();
  // A pause of 14999 ms goes on with P frames; from 15000 ms a full frame is forced.
  if (at > 0 && clock_.monoMs() - at >= 15000) {
    vflags.forceFull = true;
    logf("解除推流暂停（{}），暂停已久，补一帧全屏", reason);
  } else {
    logf("解除推流暂停（{}），用 P 帧接着走", reason);
  }
  return true;
}

// Polls every 120 ms, since clearing paused signals nothing. False means the stream was stopped
// while waiting.
bool Agent::waitViewerVisible(const Signal& stop) {
  if (!paused.load()) return true;
  while (paused.load()) {
    if (stop->waitFor(std::chrono::milliseconds(120))) return false;
  }
  std::int64_t at = pausedAt.load();
  if (at > 0 && clock_.monoMs() - at >= 15000) vflags.forceFull = true;
  return true;
}

// With relaying off, media needs a peer link that both exists and is ready; without a links module
// the path stays shut.
bool Agent::mediaPathOpen() {
  if (!directOnly_.load()) return true;
  if (!mods.links) return false;
  LinkState s = mods.links->state();
  return s.exists && s.ready;
}

bool Agent::waitMediaPath(const Signal& stop) {
  while (!mediaPathOpen()) {
    if (stop->waitFor(std::chrono::milliseconds(50))) return false;
  }
  return true;
}

// Starts from fixed defaults and lowers them to the granted limits: a MaxFPS of 15 gives 15, while
// 60 leaves the rate at 20.
void Agent::resetSessionCtrl() {
  std::lock_guard lk(mu);
  ctrl = CtrlState{20, 100, 70, "smooth"};
  if (perm.MaxFPS < 20) ctrl.FPS = perm.MaxFPS;
  if (ctrl.Scale > perm.MaxScale || ctrl.Scale < 1) ctrl.Scale = perm.MaxScale;
  if (ctrl.Quality > perm.MaxQual || ctrl.Quality < 1) ctrl.Quality = perm.MaxQual;
}

void Agent::startStream() {
  Signal stop = makeSignal(), done = makeSignal(), prevDone;
  {
    // Both signals change in one locked step, so streaming() stops matching the old generation as
    // soon as the new one is in place.
    std::lock_guard lk(streamMu);
    if (stopCh) stopCh->close();
    prevDone = streamLoopDone;
    stopCh = stop;
    streamLoopDone = done;
  }
  if (prevDone) {
    streamSwitching_ = true;
    // Waited for without streamMu, which a finishing loop needs if it calls streaming() or
    // currentStop(). The wait is bounded, so a stuck loop cannot block the new session for good.
    bool ended = prevDone->waitFor(std::chrono::milliseconds(settings.startStreamWaitMs));
    streamSwitching_ = false;
    if (!ended) logLine("上一轮推流循环 700ms 内未退出，继续启动新循环");
  }
  // Clears a pause left by the previous viewer, which would otherwise hold back the new stream.
  resumeFromPause("新会话开始");
  vflags.forceFull = true;
  resetSessionCtrl();
  if (mods.picture) mods.picture->resetBitrate();
  generations++;
  // The three loops share the generation's host; the last one out frees it.
  auto gen = std::make_shared<Generation>(*this, stop);
  PictureSink* pic = mods.picture;
  safeRun("streamLoop", [gen, pic, done] {
    // Closing from a destructor signals done even when streamLoop throws; otherwise the next
    // startStream would wait out its full limit.
    struct CloseOnExit {
      Signal s;
      ~CloseOnExit() { s->close(); }
    } closer{done};
    // Without a picture module the task just waits for stop, so done does not close early.
    if (pic) pic->streamLoop(*gen);
    else gen->stop()->wait();
  });
  safeRun("statLoop", [gen, pic] {
    if (pic) pic->statLoop(*gen);
    else gen->stop()->wait();
  });
  safeRun("abrLoop", [gen, pic] {
    if (pic) pic->abrLoop(*gen);
    else gen->stop()->wait();
  });
}

void Agent::stopStream() {
  Signal s;
  {
    std::lock_guard lk(streamMu);
    // streamLoopDone is left in place, so that the next startStream can still wait for this loop
    // to end.
    s = std::move(stopCh);
    stopCh.reset();
  }
  if (s) s->close();
}

// Compares identity, not state: a signal from a replaced generation gives false, and so does a
// null one.
bool Agent::streaming(const Signal& s) const {
  std::lock_guard lk(streamMu);
  return s && s == stopCh;
}

Signal Agent::currentStop() const {
  std::lock_guard lk(streamMu);
  return stopCh;
}

}  // namespace omb::host

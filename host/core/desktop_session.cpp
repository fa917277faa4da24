// Whether the desktop can be captured: session activity and the lock screen.
#include "common/log.h"
#include "host/core/agent.h"
#include "host/core/config.h"

namespace omb::host {

bool Agent::sessionActive() {
  if (envValue("ZEPHRANE_FORCE_ACTIVE") == "1") return true;
  auto st = plat.session->sessionActive(sess.sid);
  return st.value_or(true);
}

bool Agent::sessActiveCached() {
  std::int64_t now = clock.nowMs();
  std::int64_t at = sessChkAt.load();
  if (at != 0 && now - at < 500) return sessAct.load();
  bool a = sessionActive();
  sessAct = a;
  sessChkAt = now;
  return a;
}

bool Agent::waitSessionActive(const Signal& stop) {
  while (!sessActiveCached()) {
    bool was = sessPaused.exchange(true);
    bool kd = keepDiscon.load();
    if (!was || kd != degraded.load()) {
      if (kd) {
        degradedNoFrame = false;
        logf("会话 {} 已断开，按降级模式继续抓屏（≤{}fps，等待 mstsc 重连）", sess.sid, 10);
        sendJSON(Json{{"t", "session.paused"},
                      {"degraded", true},
                      {"msg", "会话已断开：桌面回落到默认分辨率，画面低频刷新、仍可操作；mstsc 重连后自动恢复"}});
      } else {
        logf("会话 {} 已断开，暂停推流（等待 mstsc 重连或本地保活）", sess.sid);
        sendJSON(Json{{"t", "session.paused"},
                      {"msg", "远程桌面已断开，画面暂停；保持 mstsc 连接或启用服务器本地保活服务后自动恢复"}});
      }
    }
    degraded = kd;
    if (kd) return true;
    if (!clock.sleepFor(1000, stop.get())) return false;
  }
  degraded = false;
  degradedNoFrame = false;
  if (sessPaused.exchange(false)) {
    forceFull = true;
    sendJSON(Json{{"t", "session.resumed"}});
    logf("会话 {} 恢复活动，继续推流", sess.sid);
  }
  return true;
}

bool Agent::noteCaptureBlocked(int n) {
  if (n < 30) return false;
  std::int64_t now = clock.nowMs();
  std::string old;
  {
    std::lock_guard lk(blockedMu);
    if (blockedEvalAt != 0 && now - blockedEvalAt < 2000) return !blockedState.empty();
    blockedEvalAt = now;
    old = blockedState;
  }
  std::string next = plat.session->desktopLocked() ? "locked" : "nosurface";
  {
    std::lock_guard lk(blockedMu);
    blockedState = next;
  }
  if (next != old && next == "locked") {
    logLine("抓屏持续失败：会话停在安全桌面（锁屏/登录界面），控制端看不到画面");
    sendJSON(Json{{"t", "session.locked"},
                  {"msg", "这个桌面锁屏了：Windows 的安全桌面挡在前面，任何远程工具都抓不到画面。请在 mstsc 或本机输入密码解锁，画面会自动恢复。"}});
  }
  return true;
}

void Agent::clearCaptureBlocked() {
  std::string old;
  {
    std::lock_guard lk(blockedMu);
    old = std::move(blockedState);
    blockedState.clear();
    blockedEvalAt = 0;
  }
  if (old == "locked") {
    logLine("已退出安全桌面（桌面解锁），恢复推流");
    sendJSON(Json{{"t", "session.resumed"}});
  }
}

}  // namespace omb::host

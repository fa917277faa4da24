// Whether the desktop can be captured: session activity and the lock screen.
#include <fmt/format.h>

#include "common/log.h"
#include "host/core/agent.h"
#include "host/core/config.h"

namespace omb::host {

// A failed session query counts as active, so an error on the platform side does not pause the
// picture.
bool Agent::sessionActive() {
  if (envValue("ZEPHRANE_FORCE_ACTIVE") == "1") return true;
  auto st = plat.session->sessionActive(sess.sid);
  return st.value_or(true);
}

// An answer is reused for 500 ms: one taken at 10000 still serves at 10499 and is renewed at
// 10500. Zero in sessChkAt means never checked. The result is stored before its time, so a reader
// who sees the new time also sees the new result.
bool Agent::sessActiveCached() {
  std::int64_t now = clock_.monoMs();
  std::int64_t at = sessChkAt.load();
  if (at != 0 && now - at < 500) return sessAct.load();
  bool a = sessionActive();
  sessAct = a;
  sessChkAt = now;
  return a;
}

// True means capture may go on, either because the session is active or because keepDiscon allows
// degraded capture; false means stopped. The notice goes out on entering the pause or when
// keepDiscon changes, not on each one-second turn.
bool Agent::waitSessionActive(const Signal& stop) {
  while (!sessActiveCached()) {
    bool was = sessPaused.exchange(true);
    bool kd = keepDiscon.load();
    if (!was || kd != vflags.degraded.load()) {
      SessionTexts t = plat.session->texts();
      if (kd) {
        vflags.degradedNoFrame = false;
        logLine(fmt::format(fmt::runtime(t.degradedLog), sess.sid, 10));
        sendJSON(Json{{"t", "session.paused"}, {"degraded", true}, {"msg", t.degradedMsg}});
      } else {
        logLine(fmt::format(fmt::runtime(t.pausedLog), sess.sid));
        sendJSON(Json{{"t", "session.paused"}, {"msg", t.pausedMsg}});
      }
    }
    vflags.degraded = kd;
    if (kd) return true;
    if (!clock_.sleepFor(1000, stop.get())) return false;
  }
  vflags.degraded = false;
  vflags.degradedNoFrame = false;
  // The exchange lets one caller announce the return, and forceFull asks for a complete picture
  // after the gap.
  if (sessPaused.exchange(false)) {
    vflags.forceFull = true;
    sendJSON(Json{{"t", "session.resumed"}});
    logf("会话 {} 恢复活动，继续推流", sess.sid);
  }
  return true;
}

// Reports a block only from n = 30 on. Within 2000 ms of the last evaluation it answers from
// blockedState without asking the platform again.
bool Agent::noteCaptureBlocked(int n) {
  if (n < 30) return false;
  std::int64_t now = clock_.monoMs();
  std::string old;
  {
    std::lock_guard lk(blockedMu);
    if (blockedEvalAt != 0 && now - blockedEvalAt < 2000) return !blockedState.empty();
    blockedEvalAt = now;
    old = blockedState;
  }
  // The platform is asked between the two locked sections, so blockedMu is not held during that
  // call. Only the change to "locked" is announced.
  std::string next = plat.session->desktopLocked() ? "locked" : "nosurface";
  {
    std::lock_guard lk(blockedMu);
    blockedState = next;
  }
  if (next != old && next == "locked") {
    SessionTexts t = plat.session->texts();
    logLine(t.lockedLog);
    sendJSON(Json{{"t", "session.locked"}, {"msg", t.lockedMsg}});
  }
  return true;
}

// Zeroing blockedEvalAt makes the next block be evaluated at once. "session.resumed" is sent only
// if the lock had been recorded.
void Agent::clearCaptureBlocked() {
  std::string old;
  {
    std::lock_guard lk(blockedMu);
    old = std::move(blockedState);
    blockedState.clear();
    blockedEvalAt = 0;
  }
  if (old == "locked") {
    logLine(plat.session->texts().unlockedLog);
    sendJSON(Json{{"t", "session.resumed"}});
  }
}

}  // namespace omb::host

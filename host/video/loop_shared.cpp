/*
 * Sets the pace of a capture loop: how long to wait after a failed grab, how much of a frame
 * period is left, and when viewer input cuts a wait short. A stop during a wait reaches the loop
 * as false or `Wake::stop`.
 */
#include "host/video/loop_shared.h"

#include <algorithm>

#include "common/log.h"

namespace omb::video {
namespace {

constexpr const char* kNoFrameMsg =
    "该桌面已断开，且系统不再提供画面（没有客户端时系统不保留显示表面）。重连这个桌面即可恢复；"
    "长期需要「断开也能看」请让保活客户端一直连着";

}  // namespace

bool GrabFailures::failed(StreamHost& host, std::string_view copyName) {
  VideoFlags& fl = host.flags();
  fl.capFailAt = host.nowMs();
  int n = ++n_;
  if (n % 30 == 1) logf("采集失败（第 {} 次）{}", n, w_.retrySuffix);
  bool blocked = host.noteCaptureBlocked(n);
  int wait = 60;
  if (fl.degraded.load()) {
    // The exchange lets the notice out once, at the third failure or later; `succeeded` arms it
    // again.
    if (n >= 3 && !fl.degradedNoFrame.exchange(true)) {
      logf("降级抓屏失败：断开态没有可采集的显示表面（{} 连续失败 {} 次）{}", copyName, n, w_.noFrameSuffix);
      sendJSON(host, Json{{"t", "session.paused"}, {"degraded", true}, {"noframe", true}, {"msg", kNoFrameMsg}});
    }
    wait = 2000;
  } else if (blocked) {
    wait = 500;
  }
  return host.sleep(wait);
}

void GrabFailures::succeeded(StreamHost& host) {
  host.flags().degradedNoFrame = false;
  host.clearCaptureBlocked();
  n_ = 0;
}

int periodLeft(StreamHost& host, std::int64_t t0, int fps) {
  // At 30 fps the period is 33 ms, so 10 ms of work leaves 23; an fps below 1 counts as 1.
  std::int64_t period = 1000 / std::max(1, fps);
  std::int64_t took = host.nowMs() - t0;
  return took >= period ? 0 : int(period - took);
}

Wake InputPacer::wait(StreamHost& host, std::int64_t lookAt, int rest) {
  answersInput_ = lookAgain_;
  if (lookAgain_) {
    lookAgain_ = false;
    std::int64_t due = lookAt + kLookAgainMs - host.nowMs();
    rest = int(std::clamp<std::int64_t>(due, 0, rest));
  }
  Wake w = rest > 0 ? host.sleepOrWake(rest) : Wake::timeout;
  if (w != Wake::woken) return w;
  lookAgain_ = true;
  answersInput_ = true;
  // With the last grab at 100 ms, a wake at 105 waits 11 ms, until 116; a wake at 130 waits just
  // the 3 ms.
  std::int64_t gap = std::max<std::int64_t>(lookAt + kMinGapMs - host.nowMs(), kSettleMs);
  if (!host.sleep(int(gap))) return Wake::stop;
  return Wake::woken;
}

void sendJSON(StreamHost& host, const Json& m) {
  if (auto t = encodeJSON(m)) host.sendJSON(*t);
}

}  // namespace omb::video

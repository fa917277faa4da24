/*
 * Answers a stream's loops on behalf of one generation. Most calls forward to the shared agent, so
 * their state outlives this object; the stop signal held here ties the running, superseded and
 * waiting calls to this generation alone.
 */
#include "host/core/generation.h"

#include <algorithm>

namespace omb::host {

std::int64_t Agent::Generation::nowMs() { return a_.clock_.nowMs(); }

video::StreamControls Agent::Generation::controls() {
  CtrlState c = a_.getCtrl();
  // An empty preference is passed on as "smooth".
  return video::StreamControls{c.FPS, c.Scale, c.Quality, c.Pref.empty() ? "smooth" : c.Pref};
}

std::string Agent::Generation::videoMode() { return a_.videoMode(); }
void Agent::Generation::setMode(const std::string& mode) { a_.setMode(mode); }

int Agent::Generation::maxKbps() {
  // The lock covers just the copy of the limit, so a later change shows up on the next call.
  std::lock_guard lk(a_.mu);
  return a_.perm.MaxKbps;
}

video::VideoFlags& Agent::Generation::flags() { return a_.vflags; }
bool Agent::Generation::running() { return a_.streaming(stop_); }
// Compares signals rather than asking whether this one is closed: a different current signal means
// another generation has taken over.
bool Agent::Generation::superseded() { return a_.currentStop() != stop_; }
void Agent::Generation::startStream() { a_.startStream(); }

// Waits on the stop signal itself, so a stop can cut the pause short; a negative time counts as 0.
bool Agent::Generation::sleep(int ms) { return !stop_->waitFor(std::chrono::milliseconds(std::max(ms, 0))); }

video::Wake Agent::Generation::sleepOrWake(int ms) {
  // A fixed deadline keeps the slices from adding up to more than the time asked: 120 ms becomes
  // waits of about 50, 50 and 20.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0));
  while (!stop_->closed()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // With ms at 0 or below this returns timeout before touching the wake queue, so a pending wake
    // stays there.
    if (left.count() <= 0) return video::Wake::timeout;
    // Short slices so a stop is seen promptly without a second wait object.
    if (a_.captureWake.popFor(std::min(left, std::chrono::milliseconds(50))))
      return stop_->closed() ? video::Wake::stop : video::Wake::woken;
  }
  return video::Wake::stop;
}

bool Agent::Generation::waitSessionActive() { return a_.waitSessionActive(stop_); }
bool Agent::Generation::waitViewerVisible() { return a_.waitViewerVisible(stop_); }
bool Agent::Generation::waitMediaPath() { return a_.waitMediaPath(stop_); }
bool Agent::Generation::mediaPathOpen() { return a_.mediaPathOpen(); }
bool Agent::Generation::sessionActive() { return a_.sessActiveCached(); }
bool Agent::Generation::noteCaptureBlocked(int n) { return a_.noteCaptureBlocked(n); }
void Agent::Generation::clearCaptureBlocked() { a_.clearCaptureBlocked(); }
std::int64_t Agent::Generation::lastInputIt() { return a_.lastInputIt.load(); }
bool Agent::Generation::viewerPaused() { return a_.paused.load(); }
bool Agent::Generation::sessionPaused() { return a_.sessPaused.load(); }
bool Agent::Generation::keepDisconnected() { return a_.keepDiscon.load(); }
bool Agent::Generation::sendVideoKey(ByteView msg, bool key) { return a_.sendVideoKey(msg, key); }
std::uint64_t Agent::Generation::videoBacklog() { return a_.videoBacklog(); }
std::uint64_t Agent::Generation::inflightBudgetNow() { return a_.inflightBudgetNow(); }
void Agent::Generation::sendJSON(const std::string& json) { a_.sendJSON(json); }
// This counter and the next are loaded separately, so a pair of readings may not match one
// instant.
std::int64_t Agent::Generation::bytesSent() { return a_.bytesSent.load(); }
std::int64_t Agent::Generation::bytesOffered() { return a_.vidBytes.load(); }

}  // namespace omb::host

/*
 * Runs a PulseAudio connection on a threaded main loop. start() begins connecting and launches the
 * thread; after that, owners wait under the loop's lock, and the context callback or the deadline
 * timer wakes them to check again. The destructor takes everything down, including what a failed
 * start() left.
 */
#include "common/platform/linux/pulse_loop.h"

namespace omb::pulse {

PulseLoop::~PulseLoop() {
  if (!ml_) return;
  pa_threaded_mainloop_lock(ml_);
  disarmTimer();
  if (ctx_) {
    // Disconnecting changes the context's state, so the callback goes first, or it would be called
    // on an object being destroyed.
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
  }
  // Stopping joins the loop's thread, which may need the lock to finish, so the lock must be free
  // by then.
  pa_threaded_mainloop_unlock(ml_);
  pa_threaded_mainloop_stop(ml_);
  pa_threaded_mainloop_free(ml_);
}

Result<void> PulseLoop::start(const char* appName, const std::string& server) {
  ml_ = pa_threaded_mainloop_new();
  if (!ml_) return Error{"连接声音服务失败: 无法创建事件循环"};
  ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), appName);
  if (!ctx_) return Error{"连接声音服务失败: 无法创建连接"};
  pa_context_set_state_callback(ctx_, &PulseLoop::wakeContext, this);
  // No lock is needed here: the loop's thread starts only below.
  if (pa_context_connect(ctx_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return Error{std::string("连接声音服务失败: ") + pa_strerror(pa_context_errno(ctx_))};
  if (pa_threaded_mainloop_start(ml_) < 0) return Error{"连接声音服务失败: 无法启动事件循环"};
  return {};
}

void PulseLoop::armTimer(int ms) {
  expired_ = false;
  pa_usec_t at = pa_rtclock_now() + pa_usec_t(ms) * PA_USEC_PER_MSEC;
  if (!timer_) timer_ = pa_context_rttime_new(ctx_, at, &PulseLoop::timedOut, this);
  else pa_context_rttime_restart(ctx_, timer_, at);
}

void PulseLoop::disarmTimer() {
  if (timer_) pa_threaded_mainloop_get_api(ml_)->time_free(timer_);
  timer_ = nullptr;
}

void PulseLoop::timedOut(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* loop) {
  auto* self = static_cast<PulseLoop*>(loop);
  self->expired_ = true;
  self->signal();
}

std::string PulseLoop::failText(const char* what) const {
  // Tested first because a time-out leaves no error of its own in the context.
  if (expired_) return std::string(what) + ": 超时";
  return std::string(what) + ": " + pa_strerror(pa_context_errno(ctx_));
}

}  // namespace omb::pulse

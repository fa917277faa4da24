// One PulseAudio connection on the library's own thread: the loop, the
// context, one deadline for opening, and waits under the loop's lock.
#pragma once

#include <pulse/pulseaudio.h>

#include <string>

#include "common/result.h"

namespace omb::pulse {

class PulseLoop {
 public:
  PulseLoop() = default;
  // Disconnects and stops the thread; owners drop their streams first.
  ~PulseLoop();
  PulseLoop(const PulseLoop&) = delete;
  PulseLoop& operator=(const PulseLoop&) = delete;

  // Starts the thread and begins connecting to `server` (empty: the
  // default). Never starts a sound server of its own: without one there is
  // no sound.
  Result<void> start(const char* appName, const std::string& server);
  bool started() const { return ml_ != nullptr; }

  class Lock {
   public:
    explicit Lock(PulseLoop& l) : ml_(l.ml_) { pa_threaded_mainloop_lock(ml_); }
    ~Lock() { pa_threaded_mainloop_unlock(ml_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* ml_;
  };

  pa_context* context() const { return ctx_; }
  bool contextReady() const { return pa_context_get_state(ctx_) == PA_CONTEXT_READY; }

  // The rest is called under Lock.
  void armTimer(int ms);
  void disarmTimer();
  // Waits until `done`, the connection or `stream` failed, or the deadline;
  // true for `done`.
  template <class F>
  bool waitFor(F done, pa_stream* stream = nullptr) {
    for (;;) {
      if (done()) return true;
      if (expired_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) return false;
      if (stream && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return false;
      pa_threaded_mainloop_wait(ml_);
    }
  }
  // "what: reason", the reason being the time-out or the library's error.
  std::string failText(const char* what) const;
  void signal() { pa_threaded_mainloop_signal(ml_, 0); }

  // Callbacks whose user data is the PulseLoop: they wake a waiter.
  static void wakeStream(pa_stream*, void* loop) { static_cast<PulseLoop*>(loop)->signal(); }

 private:
  static void wakeContext(pa_context*, void* loop) { static_cast<PulseLoop*>(loop)->signal(); }
  static void timedOut(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* loop);

  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_time_event* timer_ = nullptr;
  bool expired_ = false;
};

}  // namespace omb::pulse

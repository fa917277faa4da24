#pragma once
// Injection of the controller's mouse and keyboard input: the bookkeeping of
// held buttons and modifiers, coordinate rules, healing of stuck input and
// the input thread that performs every injection in arrival order.
//
// One InputState per process; it is the agent's InputSink. The agent calls it
// from its tasks (possibly two at once: server read loop and peer link); the
// injection itself runs on the input thread once StartInputThread() ran, or
// in place on the caller's thread before that and whenever the queue is full.
#include <atomic>
#include <bitset>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "common/message.h"
#include "common/clock.h"
#include "host/core/seams.h"
#include "host/input/capture_waker.h"
#include "host/input/input_injector.h"
#include "host/input/input_thread.h"
#include "host/input/key_codes.h"

namespace omb::host {

class InputState final : public InputSink {
 public:
  // Every role must outlive this object. `signals` carries "session.uipi"
  // and must not block.
  InputState(InputInjector& injector, ControlSender& signals, Clock& clock, CaptureWaker& capture);
  ~InputState() override;
  InputState(const InputState&) = delete;
  InputState& operator=(const InputState&) = delete;

  // --- InputSink ---
  void mouse(const Json& m) override;  // also stamps lastInjectAt and wakes capture
  void key(const Json& m) override;
  // Key-up for every held key and the modifier release list; modBits = 0.
  void releaseModifiers() override;
  // Every button the system reports down goes up; btnBits and mouseDown clear.
  void releaseMouseButtons() override;
  std::pair<int, int> cursor() override;
  // Keys as releaseModifiers; the buttons the viewer pressed go up.
  void sessionEnded() override;
  // Once a second: takes the capture size (0: none, the last one stands),
  // then releases what a silent viewer left held.
  void healStuckMouseButton(int w, int h) override;

  // Capture size in pixels (start-up; the statistics tick passes it after).
  void setCaptureSize(int w, int h);

  // --- Injector operations ---
  void StartInputThread();
  bool injectDo(InputThread::Action action);
  // Wakes the capture loop once the injections queued so far have run.
  void wakeCapture();
  // Queues the wake behind the injections; false when it cannot be queued.
  bool queueWake();
  void MouseMove(double x, double y);
  void MouseMovePx(std::int64_t x, std::int64_t y);
  void MouseButton(std::int64_t btn, bool down);
  void MouseWheel(int direction);
  bool KeyEvent(Key k, bool down);
  void ReleaseMouseBits(std::uint32_t bits);
  std::uint32_t MouseButtonDown();
  ScreenRect screenRect();
  CursorPoint CursorPos();
  CursorPoint CursorPosRelative();
  bool ensureInputDesktop(bool force);
  void noteInjectFail(const InjectError& error);
  void notifyUIPI();

  // --- Observable state ---
  std::uint32_t btnBits() const { return btnBits_.load(); }
  std::uint32_t modBits() const { return modBits_.load(); }
  bool mouseDown() const { return mouseDown_.load(); }
  std::int64_t lastInjectAt() const { return lastInjectAt_.load(); }
  std::uint64_t injectFailCount() const { return failCount_.load(); }
  int lastInjectError() const { return lastError_.load(); }
  std::uint64_t queueFullCount() const { return queueFull_.load(); }
  std::size_t pendingInjections() const { return thread_.pending(); }
  bool inputThreadRunning() const { return thread_.running(); }

 private:
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();

  std::int64_t now() const { return clock_.nowMs(); }
  // True when more than `ms` passed since `at` (kNever: always), and then
  // stores now into `at`; safe against concurrent callers.
  bool rateLimit(std::atomic<std::int64_t>& at, std::int64_t ms);
  // Runs `inject`; a failure is noted and retried once after a forced
  // desktop check.
  template <class Inject>
  bool deliver(Inject inject);
  void onMouse(const Json& msg);
  void moveStep(const Json& msg);
  void syncModifiers(Key k, bool ctrl, bool shift, bool alt, bool meta, bool down);
  void updateBtnBits(std::int64_t btn, bool down);
  // Releases `mask` ∩ buttons physically down; clears those btnBits and mouseDown.
  void releaseHeldButtons(std::uint32_t mask);
  void healStuck();
  void releaseAllKeysLocked();

  InputInjector& injector_;
  ControlSender& signals_;
  Clock& clock_;
  CaptureWaker& capture_;

  std::atomic<std::uint32_t> btnBits_{0};
  std::atomic<std::uint32_t> modBits_{0};
  std::atomic<std::int64_t> lastInjectAt_{0};
  std::atomic<std::int64_t> unknownKeyAt_{kNever};
  std::atomic<std::int64_t> coordWarnAt_{kNever};
  std::atomic<bool> mouseDown_{false};
  // At most one capture wake waits in the input queue; input that comes
  // meanwhile asks for one more behind its own injections.
  std::mutex wakeMu_;
  bool wakeQueued_ = false;
  bool wakeAgain_ = false;
  std::atomic<int> scrW_{0};
  std::atomic<int> scrH_{0};

  // Key bookkeeping (modBits changes and the held non-modifier keys) is one
  // critical section so two dispatcher tasks cannot interleave presses.
  std::mutex keyMu_;
  std::bitset<kKeyCount> heldKeys_;

  std::mutex bindMu_;
  std::thread::id bindThread_{};
  std::int64_t bindCheckedAt_ = 0;
  bool bindValid_ = false;

  std::atomic<std::uint64_t> failCount_{0};
  std::atomic<int> lastError_{0};
  std::atomic<std::int64_t> failLogAt_{kNever};
  std::atomic<std::int64_t> uipiAt_{kNever};
  std::atomic<std::uint64_t> queueFull_{0};
  std::atomic<std::int64_t> queueFullLogAt_{kNever};

  // Last member: joined first, while everything above is still alive.
  InputThread thread_;
};

}  // namespace omb::host

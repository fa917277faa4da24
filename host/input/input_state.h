#pragma once
// Injection of the controller's mouse and keyboard input: the bookkeeping of
// held buttons and modifiers, coordinate rules, healing of stuck input and
// the input thread that performs every injection in arrival order.
//
// One InputState per process. The dispatcher calls the on...() entry points
// from its tasks (possibly two at once: server read loop and peer link); the
// injection itself runs on the input thread once StartInputThread() ran, or
// in place on the caller's thread before that and whenever the queue is full.
#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>

#include "common/message.h"
#include "host/input/input_injector.h"
#include "host/input/input_thread.h"

namespace omb::host {

// What the input part does through the rest of the host. Every hook is
// optional and must not block.
struct InputHooks {
  std::function<std::int64_t()> nowMs;               // Unix ms; the system clock when unset
  std::function<void(const Json&)> sendSignal;       // a signaling message ("session.uipi")
  std::function<void()> wakeCapture;                 // capWake: wake the capture loop
  std::function<std::string()> foregroundWindow;     // description of the foreground window
};

// Cursor numbers for "input.ack": capture coordinates, -1/-1 when unknown.
struct AckCursor {
  int cx = -1;
  int cy = -1;
};

class InputState {
 public:
  // `injector` must outlive this object.
  InputState(InputInjector& injector, InputHooks hooks);
  ~InputState();
  InputState(const InputState&) = delete;
  InputState& operator=(const InputState&) = delete;

  // --- Entry points for the dispatcher (the parsed message object) ---
  void onMouseMessage(const Json& msg);   // "mouse"
  void onKeyMessage(const Json& msg);     // "key"
  void onKeysReset(const Json& msg);      // "keys.reset"
  void onCtrl(const Json& msg);           // "ctrl": releases keys and buttons
  void onSessionEnd(const Json& msg);     // "session.end": releases keys and buttons
  AckCursor ackCursor();                  // for "input.ack"
  // Capture size in pixels (start-up and the statistics task).
  void setCaptureSize(int w, int h);
  // Once a second (statistics task): releases what a silent viewer left held.
  void healStuckMouseButton();

  // --- Injector operations ---
  void StartInputThread();
  bool injectDo(InputThread::Action action);
  void MouseMove(double x, double y);
  void MouseMovePx(std::int64_t x, std::int64_t y);
  void MouseButton(std::int64_t btn, bool down);
  void MouseWheel(int direction);
  bool KeyEvent(std::uint16_t vk, bool down);
  void ReleaseMouseBits(std::uint32_t bits);
  std::uint32_t MouseButtonDown();
  ScreenRect screenRect();
  CursorPoint CursorPos();
  CursorPoint CursorPosRelative();
  bool ensureInputDesktop(bool force);
  void noteInjectFail(int error);
  void notifyUIPI();

  // --- Agent operations ---
  void onMouse(const Json& msg);
  void syncModifiers(std::uint16_t vk, bool ctrl, bool shift, bool alt, bool meta, bool down);
  // Key-up for every held key and the modifier release list; modBits = 0.
  void releaseAllKeys();

  // --- Observable state ---
  std::uint32_t btnBits() const { return btnBits_.load(); }
  std::uint32_t modBits() const { return modBits_.load(); }
  bool mouseDown() const { return mouseDown_.load(); }
  std::int64_t lastInjectAt() const { return lastInjectAt_.load(); }
  std::uint64_t injectFailCount() const { return failCount_.load(); }
  int lastInjectError() const { return lastError_.load(); }
  std::uint64_t queueFullCount() const { return queueFull_.load(); }
  bool inputThreadRunning() const { return thread_.running(); }

 private:
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();

  std::int64_t now() const;
  // True when more than `ms` passed since `at` (kNever: always), and then
  // stores now into `at`; safe against concurrent callers.
  bool rateLimit(std::atomic<std::int64_t>& at, std::int64_t ms);
  bool sendMouseInput(const MOUSEINPUT& in);
  bool sendKeyInput(const KEYBDINPUT& in);
  void moveStep(const Json& msg);
  void updateBtnBits(std::int64_t btn, bool down);
  void wake();
  // Releases `mask` ∩ buttons physically down; clears those btnBits and mouseDown.
  void releaseHeldButtons(std::uint32_t mask);
  void releaseAllKeysLocked();

  InputInjector& injector_;
  InputHooks hooks_;

  std::atomic<std::uint32_t> btnBits_{0};
  std::atomic<std::uint32_t> modBits_{0};
  std::atomic<std::int64_t> lastInjectAt_{0};
  std::atomic<std::int64_t> unknownKeyAt_{kNever};
  std::atomic<std::int64_t> coordWarnAt_{kNever};
  std::atomic<bool> mouseDown_{false};
  std::atomic<int> scrW_{0};
  std::atomic<int> scrH_{0};

  // Key bookkeeping (modBits changes and the held non-modifier keys) is one
  // critical section so two dispatcher tasks cannot interleave presses.
  std::mutex keyMu_;
  std::bitset<256> heldKeys_;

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

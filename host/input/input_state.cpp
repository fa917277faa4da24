/*
 * Turns viewer mouse and key messages into injected input, and lets go of what the viewer left
 * pressed. Messages enter through mouse() and key(); the injecting methods first offer themselves
 * to the input thread through injectDo, and when replayed there injectDo declines, so the same
 * method goes on to the injector. deliver() retries once after rebinding the desktop. Atomics hold
 * the viewer's buttons and modifiers, keyMu_ guards the held keys and bindMu_ the binding cache;
 * session end and the silence check release from these records. Capture wake-ups travel the same
 * queue, behind the input that caused them.
 */
#include "host/input/input_state.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "common/log.h"
#include "common/text.h"
#include "host/input/reconcile_click.h"

namespace omb::host {
namespace {

constexpr std::int64_t kMaxPx = 16383;
constexpr std::int64_t kHealAfterMs = 5000;
constexpr std::size_t kMaxQuoted = 128;  // hostile-long names are cut

bool isNumber(const Json& msg, std::string_view key) {
  if (!msg.is_object()) return false;
  auto it = msg.find(key);
  return it != msg.end() && it->is_number();
}

double unitClamp(double v) {
  // std::clamp would hand NaN back unchanged, as comparisons with it are false.
  if (std::isnan(v)) return 0;
  return std::clamp(v, 0.0, 1.0);
}

std::uint64_t threadNumber() { return std::hash<std::thread::id>{}(std::this_thread::get_id()); }

// The "btn" of a mouse message: 0 left, 1 middle, 2 right.
std::optional<PointerButton> protocolButton(std::int64_t btn) {
  switch (btn) {
    case 0: return PointerButton::left;
    case 1: return PointerButton::middle;
    case 2: return PointerButton::right;
    default: return std::nullopt;
  }
}

// Where a position relative to the picture (0..1) lands on `extent` pixels,
// rounded as reconcileClick rounds.
int relativeToPixel(double v, int extent) { return int(truncNumber(v * double(std::max(extent - 1, 0)) + 0.5)); }

}  // namespace

InputState::InputState(InputInjector& injector, ControlSender& signals, Clock& clock, CaptureWaker& capture)
    : injector_(injector),
      signals_(signals),
      clock_(clock),
      capture_(capture),
      thread_([this] { ensureInputDesktop(false); },
              [] { logf("输入线程已启动（tid={}），所有键鼠注入串行走这条线程", threadNumber()); }) {}

InputState::~InputState() = default;

// True for one caller per window of more than `ms` milliseconds. When two threads race, the
// loser's exchange fails and reloads `last`; the winner's fresh time then makes it return false.
// kNever lets the first call through.
bool InputState::rateLimit(std::atomic<std::int64_t>& at, std::int64_t ms) {
  std::int64_t t = now();
  std::int64_t last = at.load();
  for (;;) {
    if (last != kNever && t - last <= ms) return false;
    if (at.compare_exchange_weak(last, t)) return true;
  }
}

// `inject` may run twice, so it must be repeatable: a failure forces a rebind of this thread's
// desktop, and success there earns one more try. Both failures are counted.
template <class Inject>
bool InputState::deliver(Inject inject) {
  InjectResult r = inject();
  if (r.ok()) return true;
  noteInjectFail(*r.error);
  if (ensureInputDesktop(true)) {
    r = inject();
    if (r.ok()) return true;
    noteInjectFail(*r.error);
  }
  return false;
}

// ---- Entry points ----

void InputState::mouse(const Json& msg) {
  // Restarts the silence period that healStuck measures.
  lastInjectAt_.store(now());
  std::string act = strField(msg, "act");
  bool isDown = act == "down", isUp = act == "up";
  if (isDown || isUp) updateBtnBits(numInt(msg, "btn"), isDown);
  // Injection comes before the wake-ups below, because wakeCapture queues behind what is already
  // waiting.
  onMouse(msg);
  if (isUp) {
    mouseDown_.store(false);
    wakeCapture();
  } else if (isDown) {
    mouseDown_.store(true);
    wakeCapture();
  } else if (act == "move") {
    // Plain moves do not wake the capture; a move with a button held is a drag and does.
    if (mouseDown_.load()) wakeCapture();
  } else if (act == "wheel") {
    wakeCapture();
  }
}

void InputState::key(const Json& msg) {
  lastInjectAt_.store(now());
  std::string code = strField(msg, "code");
  if (auto k = codeToKey(code)) {
    syncModifiers(*k, boolField(msg, "ctrl"), boolField(msg, "shift"), boolField(msg, "alt"),
                  boolField(msg, "meta"), boolField(msg, "down"));
    wakeCapture();
    return;
  }
  if (!code.empty() && rateLimit(unknownKeyAt_, 5000)) {
    logf("未识别的按键 code={}，已丢弃（需要在 codeToVK 里补映射）", quoteText(code, kMaxQuoted));
  }
}

void InputState::releaseModifiers() {
  std::lock_guard lk(keyMu_);
  releaseAllKeysLocked();
}

// 7 covers all three buttons, including ones the viewer never pressed; releaseHeldButtons narrows
// it to those physically down.
void InputState::releaseMouseButtons() { releaseHeldButtons(7); }

void InputState::sessionEnded() {
  releaseModifiers();
  // The viewer is gone: only the buttons it pressed are let go.
  releaseHeldButtons(btnBits_.load());
}

std::pair<int, int> InputState::cursor() {
  CursorPoint p = CursorPosRelative();
  if (!p.ok) return {-1, -1};
  return {p.x, p.y};
}

void InputState::setCaptureSize(int w, int h) {
  scrW_.store(w);
  scrH_.store(h);
}

// Protocol numbers and mask bits differ: btn 1 is middle, which is bit 2, so pressing it with left
// held turns 1 into 5. Unknown numbers leave the mask alone.
void InputState::updateBtnBits(std::int64_t btn, bool down) {
  auto b = protocolButton(btn);
  if (!b) return;
  std::uint32_t bit = buttonBit(*b);
  std::uint32_t cur = btnBits_.load();
  for (;;) {
    std::uint32_t next = down ? (cur | bit) : (cur & ~bit);
    if (btnBits_.compare_exchange_weak(cur, next)) return;
  }
}

void InputState::releaseHeldButtons(std::uint32_t mask) {
  mask &= 7;
  // The record is cleared at once, though the release itself may still wait in the queue.
  btnBits_.fetch_and(~mask);
  mouseDown_.store(false);
  if (mask == 0) return;
  // Read the physical state where the injections happen, after every
  // queued press has gone out.
  auto act = [this, mask] { ReleaseMouseBits(mask & MouseButtonDown()); };
  // On the input thread, or when it is not running, injectDo declines and the release happens
  // right here.
  if (!injectDo(act)) act();
}

void InputState::healStuckMouseButton(int w, int h) {
  if (w > 0) setCaptureSize(w, h);  // 0: no capturer now, the last size stands
  healStuck();
}

void InputState::healStuck() {
  std::int64_t t = now();
  std::int64_t last = lastInjectAt_.load();
  // At 4999 ms of silence nothing happens, at 5000 ms the check goes on. Zero means no input has
  // come yet, and the check runs as well.
  if (last != 0 && t - last < kHealAfterMs) return;
  std::int64_t secs = last != 0 ? (t - last) / 1000 : 0;
  std::uint32_t b = btnBits_.load();
  if (b != 0) {
    // Only buttons that the viewer pressed and that are still physically down get a release.
    std::uint32_t stuck = b & MouseButtonDown();
    if (stuck != 0) {
      ReleaseMouseBits(stuck);
      logf("鼠标键卡住（bits={}，{} 秒没有控制端输入），已补发抬起", stuck, secs);
    }
    // Clears just the bits read above, so a different button pressed in the meantime stays
    // recorded.
    btnBits_.fetch_and(~b);
    mouseDown_.store(false);
  }
  // A key held by a viewer that went silent would repeat forever.
  std::lock_guard lk(keyMu_);
  if (heldKeys_.any() || modBits_.load() != 0) {
    logf("按键卡住（{} 个按键，修饰键 bits={}，{} 秒没有控制端输入），已补发抬起", heldKeys_.count(),
         modBits_.load(), secs);
    releaseAllKeysLocked();
  }
}

// ---- Injector operations ----

void InputState::StartInputThread() { thread_.start(); }

// True means the action was queued or has run in place; false tells the caller to inject by
// itself. Declining on the input thread is what ends the recursion when a queued method calls
// itself again.
bool InputState::injectDo(InputThread::Action action) {
  if (thread_.onThread()) return false;
  switch (thread_.tryPush(action)) {
    case InputThread::Push::Queued:
      return true;
    case InputThread::Push::Full: {
      std::uint64_t n = queueFull_.fetch_add(1) + 1;
      if (rateLimit(queueFullLogAt_, 5000)) logf("输入队列已满（累计丢弃 {} 次），本次就地注入", n);
      // In place, but behind the backlog: overtaking could put a key-up
      // before its key-down.
      thread_.runInPlace(action);
      return true;
    }
    case InputThread::Push::NotRunning:
      break;
  }
  return false;
}

void InputState::wakeCapture() {
  // Behind the queued injections: a grab woken before the event reached the
  // desktop could not show its effect, and the next look would come a whole
  // period later. One wake in the queue at a time, so that a burst of input
  // cannot fill the queue with them.
  {
    std::lock_guard lk(wakeMu_);
    if (wakeQueued_) {
      // The pending wake may run before this caller's injection, so it is asked to queue another
      // one after itself.
      wakeAgain_ = true;
      return;
    }
    wakeQueued_ = true;
  }
  // A full queue or a stopped thread leaves no wake pending; both flags must then be reset, or
  // later calls would wait for a wake that never comes.
  if (queueWake()) return;
  {
    std::lock_guard lk(wakeMu_);
    wakeQueued_ = wakeAgain_ = false;
  }
  capture_.wake();
}

bool InputState::queueWake() {
  InputThread::Action a = [this] {
    capture_.wake();
    bool again;
    {
      std::lock_guard lk(wakeMu_);
      again = wakeAgain_;
      wakeAgain_ = false;
      // wakeQueued_ stays true while another wake is due, so callers arriving now just set
      // wakeAgain_. Three calls during one pending wake thus add a single further wake, placed
      // behind their injections.
      wakeQueued_ = again;
    }
    if (again && !queueWake()) {
      {
        std::lock_guard lk(wakeMu_);
        wakeQueued_ = false;
      }
      capture_.wake();
    }
  };
  return thread_.tryPush(a) == InputThread::Push::Queued;
}

void InputState::MouseMove(double x, double y) {
  x = unitClamp(x);
  y = unitClamp(y);
  if (injectDo([this, x, y] { MouseMove(x, y); })) return;
  // Read after the hand-over, so a queued move uses the screen geometry of the moment it is
  // injected.
  ScreenRect r = screenRect();
  // The far edge stays on screen: 1.0 over a width of 1920 gives 1919.5, cut to column 1919.
  int px = r.x + relativeToPixel(x, r.width), py = r.y + relativeToPixel(y, r.height);
  deliver([&] { return injector_.movePointer(px, py); });
}

void InputState::MouseMovePx(std::int64_t x, std::int64_t y) {
  // Clamped while still 64 bits wide, so the narrowing to int below cannot lose digits.
  x = std::clamp<std::int64_t>(x, 0, kMaxPx);
  y = std::clamp<std::int64_t>(y, 0, kMaxPx);
  if (injectDo([this, x, y] { MouseMovePx(x, y); })) return;
  ScreenRect r = screenRect();
  // Pixels count from the desktop's top-left corner, which may be negative: x = 100 with an origin
  // of -1920 goes to -1820.
  int px = r.x + int(x), py = r.y + int(y);
  deliver([&] { return injector_.movePointer(px, py); });
}

void InputState::MouseButton(std::int64_t btn, bool down) {
  auto b = protocolButton(btn);
  if (!b) return;
  if (injectDo([this, btn, down] { MouseButton(btn, down); })) return;
  deliver([&] { return injector_.pressButton(*b, down); });
}

void InputState::MouseWheel(int direction) {
  if (injectDo([this, direction] { MouseWheel(direction); })) return;
  deliver([&] { return injector_.scrollWheel(direction); });
}

// True may mean merely queued; a later failure on the input thread shows up in noteInjectFail, not
// here.
bool InputState::KeyEvent(Key k, bool down) {
  if (injectDo([this, k, down] { KeyEvent(k, down); })) return true;
  return deliver([&] { return injector_.pressKey(k, down); });
}

void InputState::ReleaseMouseBits(std::uint32_t bits) {
  bits &= 7;
  if (bits == 0) return;
  if (injectDo([this, bits] { ReleaseMouseBits(bits); })) return;
  // Bits are released one by one, so a mask of 5 sends left up, then middle up, and a failed
  // release does not stop the next.
  for (PointerButton b : {PointerButton::left, PointerButton::right, PointerButton::middle}) {
    if ((bits & buttonBit(b)) == 0) continue;
    deliver([&] { return injector_.pressButton(b, false); });
  }
}

std::uint32_t InputState::MouseButtonDown() { return injector_.buttonsDown() & 7; }

ScreenRect InputState::screenRect() { return injector_.screenRect(); }

CursorPoint InputState::CursorPos() { return injector_.cursorPos(); }

// Reverses the origin shift of MouseMovePx; an unknown position comes back as (-1, -1) with ok
// false.
CursorPoint InputState::CursorPosRelative() {
  CursorPoint p = CursorPos();
  if (!p.ok) return {};
  ScreenRect r = screenRect();
  return {p.x - r.x, p.y - r.y, true};
}

// Skips the system call when this same thread was bound successfully less than 1500 ms ago. The
// cache has a single slot, so a call from another thread replaces it, and a failed binding is
// never reused. `force` bypasses the cache, as deliver needs after a refused injection.
bool InputState::ensureInputDesktop(bool force) {
  std::unique_lock lk(bindMu_);
  std::int64_t t = now();
  auto tid = std::this_thread::get_id();
  if (!force && tid == bindThread_ && bindValid_ && t - bindCheckedAt_ < 1500) return true;
  bindThread_ = tid;
  bindCheckedAt_ = t;
  DesktopBinding b = injector_.bindInputDesktop();
  bindValid_ = b.ok;
  // Logging and failure reporting below need no binding state, so they run without the lock.
  lk.unlock();
  if (!b.ok) {
    if (b.assignError) noteInjectFail(*b.assignError);
    return false;
  }
  if (b.rebound) logf("输入桌面已重新绑定：{}（原 {}，线程 {}）", quoteText(b.name, kMaxQuoted), quoteText(b.previous, kMaxQuoted), threadNumber());
  return true;
}

void InputState::noteInjectFail(const InjectError& error) {
  // Failures are counted even when the log line is held back; the line shows the running total.
  std::uint64_t n = failCount_.fetch_add(1) + 1;
  lastError_.store(error.osCode);
  // Logged when at least 5 s passed since the last log.
  if (!rateLimit(failLogAt_, 4999)) return;
  std::string reason;
  switch (error.reason) {
    case InjectFailure::notInputDesktop:
      reason = "没有错误码：线程桌面不是当前输入桌面";
      break;
    case InjectFailure::blockedByPrivilege:
      reason = "拒绝访问（UIPI）：前台窗口以管理员权限运行，普通权限注入被系统拦下｜前台: ";
      reason += injector_.foregroundWindow();
      // Reached only when a failure is logged, so the notice passes two limits: 5 s here and 15 s
      // of its own.
      notifyUIPI();
      break;
    case InjectFailure::desktopUnavailable:
      reason = "句柄无效：输入桌面已销毁";
      break;
    case InjectFailure::other:
      reason = trimSpace(error.osText);  // system messages end in a line break
      break;
  }
  logf("输入注入失败（累计 {} 次，errno={} {}）", n, error.osCode, reason);
}

void InputState::notifyUIPI() {
  if (!rateLimit(uipiAt_, 14999)) return;
  Json m = Json::object();
  m["t"] = "session.uipi";
  m["window"] = injector_.foregroundWindow();
  signals_.sendJSON(m);
}

// ---- Message handling ----

void InputState::onMouse(const Json& msg) {
  std::string act = strField(msg, "act");
  if (act == "move") {
    moveStep(msg);
  } else if (act == "down" || act == "up") {
    // The pointer goes to the click position before the button changes, so the press lands there.
    // Without coordinates the button acts where the pointer is.
    if ((isNumber(msg, "px") && isNumber(msg, "py")) || isNumber(msg, "x")) moveStep(msg);
    MouseButton(numInt(msg, "btn"), act == "down");
  } else if (act == "wheel") {
    // Size is ignored: a dy of -120 gives one step of -1, while zero, positive or missing dy gives
    // +1.
    MouseWheel(isNumber(msg, "dy") && numDouble(msg, "dy") < 0 ? -1 : +1);
  }
}

// Pixel coordinates win over relative ones. When both are present, they are checked against each
// other using the capture size, and the reconciled position replaces the pixels if they disagree
// too much.
void InputState::moveStep(const Json& msg) {
  if (isNumber(msg, "px") && isNumber(msg, "py")) {
    double px = numDouble(msg, "px"), py = numDouble(msg, "py");
    std::int64_t ix = truncNumber(px), iy = truncNumber(py);
    if (isNumber(msg, "x") && isNumber(msg, "y")) {
      int w = scrW_.load(), h = scrH_.load();
      // No usable capture size is stored, so the screen's own size stands in.
      if (w <= 1 || h <= 1) {
        ScreenRect r = screenRect();
        w = r.width;
        h = r.height;
      }
      ReconciledClick rc = reconcileClick(w, h, px, py, numDouble(msg, "x"), numDouble(msg, "y"));
      if (rc.corrected) {
        if (rateLimit(coordWarnAt_, 2000)) {
          logf("坐标自校：控制端 px/py=({},{}) 与本机采集 {}x{} 反算 ({},{}) 偏差过大，以本机为准", ix, iy, w, h,
               rc.px, rc.py);
        }
        ix = rc.px;
        iy = rc.py;
      }
    }
    MouseMovePx(ix, iy);
    return;
  }
  MouseMove(numDouble(msg, "x"), numDouble(msg, "y"));
}

// Brings the modifiers in line with the message before the key itself goes out. With Shift held
// (2) and a message carrying just ctrl (1), Ctrl is pressed and Shift released. keyMu_ is held
// throughout, so key messages and releases cannot interleave.
void InputState::syncModifiers(Key k, bool ctrl, bool shift, bool alt, bool meta, bool down) {
  std::lock_guard lk(keyMu_);
  std::uint32_t want = (ctrl ? 1u : 0u) | (shift ? 2u : 0u) | (alt ? 4u : 0u) | (meta ? 8u : 0u);
  std::uint32_t own = modifierMask(k);
  // A modifier's own event overrides its flag: Shift going up while the message still says shift
  // yields 2 & ~2 = 0, a release.
  if (own != 0) want = down ? (want | own) : (want & ~own);
  std::uint32_t have = modBits_.load();
  for (const auto& m : kModifiers) {
    bool w = (want & m.mask) != 0, h = (have & m.mask) != 0;
    if (w && !h) KeyEvent(m.inject, true);
    if (h && !w) KeyEvent(m.inject, false);
  }
  modBits_.store(want);
  if (own != 0) return;  // a modifier is only ever pressed by its generic key
  // Recorded whether or not the injection succeeds, so a later release covers the key.
  heldKeys_.set(std::size_t(k), down);
  KeyEvent(k, down);
}

// The caller must hold keyMu_. Ordinary keys go up before modifiers, and the listed modifiers are
// released even if modBits_ does not show them as held.
void InputState::releaseAllKeysLocked() {
  for (std::size_t i = 0; i < heldKeys_.size(); ++i) {
    if (heldKeys_.test(i)) KeyEvent(Key(i), false);
  }
  heldKeys_.reset();
  for (Key k : kModifierReleaseList) KeyEvent(k, false);
  modBits_.store(0);
}

}  // namespace omb::host

#pragma once
// What input injection needs from the operating system. The logic speaks in
// Windows virtual-key codes and Windows-like mouse/keyboard records; each
// platform back end translates them.
//
// Threads: every method may be called from any thread, concurrently (the
// input thread injects, a caller injects in place when the queue is full, the
// dispatcher reads the cursor for acknowledgements). Implementations must be
// thread-safe. The injector is owned by whoever created it and must outlive
// the InputState that uses it.
#include <cstdint>
#include <memory>
#include <string>

namespace omb::host {

// dwFlags of MOUSEINPUT.
struct MouseFlag {
  static constexpr std::uint32_t Move = 0x0001;
  static constexpr std::uint32_t LeftDown = 0x0002;
  static constexpr std::uint32_t LeftUp = 0x0004;
  static constexpr std::uint32_t RightDown = 0x0008;
  static constexpr std::uint32_t RightUp = 0x0010;
  static constexpr std::uint32_t MiddleDown = 0x0020;
  static constexpr std::uint32_t MiddleUp = 0x0040;
  static constexpr std::uint32_t Wheel = 0x0800;
  static constexpr std::uint32_t VirtualDesk = 0x4000;
  static constexpr std::uint32_t Absolute = 0x8000;
};

// dwFlags of KEYBDINPUT.
struct KeyFlag {
  static constexpr std::uint32_t ExtendedKey = 0x0001;
  static constexpr std::uint32_t KeyUp = 0x0002;
};

// One mouse record. With Move|Absolute, dx/dy are 0..65535 across the virtual
// screen; with Wheel, mouseData is a multiple of 120 (positive: away from the
// user).
struct MOUSEINPUT {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::int32_t mouseData = 0;
  std::uint32_t dwFlags = 0;
};

// One keyboard record: a Windows virtual key, scan code 0.
struct KEYBDINPUT {
  std::uint16_t wVk = 0;
  std::uint16_t wScan = 0;
  std::uint32_t dwFlags = 0;
};

// Result of one injection; `error` is the system error number (0 when the
// system gave none).
struct InjectResult {
  bool ok = true;
  int error = 0;
};

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct CursorPoint {
  int x = -1;
  int y = -1;
  bool ok = false;
};

// Outcome of binding the calling thread to the desktop that receives input.
struct DesktopBinding {
  bool ok = true;
  bool rebound = false;      // the thread was moved to another desktop
  bool assignFailed = false;  // the desktop was found but could not be taken
  int error = 0;
  std::string name;      // desktop now bound
  std::string previous;  // desktop bound before (when rebound)
};

class InputInjector {
 public:
  virtual ~InputInjector() = default;

  virtual InjectResult sendMouse(const MOUSEINPUT& in) = 0;
  virtual InjectResult sendKey(const KEYBDINPUT& in) = 0;
  // Absolute pixel position in virtual-screen coordinates.
  virtual bool setCursorPos(int x, int y) = 0;
  virtual CursorPoint cursorPos() = 0;
  // The virtual screen; the primary screen when that is empty.
  virtual ScreenRect screenRect() = 0;
  // Buttons physically down: bit 0 left, bit 1 right, bit 2 middle.
  virtual std::uint32_t buttonsDown() = 0;
  // Binds the calling thread to the desktop that receives input.
  virtual DesktopBinding bindInputDesktop() = 0;
};

struct InputInjectorOptions {
  std::string display;  // X display name on Linux (empty: $DISPLAY); ignored elsewhere
};

// The platform's injector, or null with `*error` set.
std::unique_ptr<InputInjector> createInputInjector(const InputInjectorOptions& opts,
                                                   std::string* error = nullptr);

}  // namespace omb::host

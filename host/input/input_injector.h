#pragma once
// What input injection needs from the operating system, in the protocol's own
// terms: pointer positions in desktop pixels, neutral buttons, wheel notches,
// keys by `Key`. Each platform back end maps these to its system's input
// (host/platform/linux: XTest; host/platform/windows: SendInput records).
//
// Threads: every method may be called from any thread, concurrently (the
// input thread injects, a caller injects in place when the queue is full, the
// dispatcher reads the cursor for acknowledgements). Implementations must be
// thread-safe. The injector is owned by whoever created it and must outlive
// the InputState that uses it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/input/key_codes.h"

namespace omb::host {

enum class PointerButton : std::uint8_t { left, right, middle };

// Bit of a button in button masks: bit 0 left, bit 1 right, bit 2 middle.
constexpr std::uint32_t buttonBit(PointerButton b) { return 1u << unsigned(b); }

// Why the system refused an injection.
enum class InjectFailure {
  notInputDesktop,     // the injecting thread is not on the desktop receiving input
  blockedByPrivilege,  // a window of higher privilege has the input (UIPI)
  desktopUnavailable,  // the input desktop is gone
  other,
};

struct InjectError {
  InjectFailure reason = InjectFailure::other;
  int osCode = 0;      // the system's error number, for logs (0: none)
  std::string osText;  // the system's words for it, for logs (may be empty)
};

// Result of one injection.
struct InjectResult {
  std::optional<InjectError> error;  // empty: delivered
  bool ok() const { return !error; }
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
  bool rebound = false;  // the thread was moved to another desktop
  // Set when the desktop was found but could not be taken.
  std::optional<InjectError> assignError;
  std::string name;      // desktop now bound
  std::string previous;  // desktop bound before (when rebound)
};

class InputInjector {
 public:
  virtual ~InputInjector() = default;

  // The pointer to (x, y): desktop pixels in virtual-desktop coordinates.
  virtual InjectResult movePointer(int x, int y) = 0;
  virtual InjectResult pressButton(PointerButton b, bool down) = 0;
  // Wheel notches: positive away from the user.
  virtual InjectResult scrollWheel(int steps) = 0;
  virtual InjectResult pressKey(Key k, bool down) = 0;
  // Virtual-desktop coordinates.
  virtual CursorPoint cursorPos() = 0;
  // The virtual desktop; the primary screen when that is empty.
  virtual ScreenRect screenRect() = 0;
  // Buttons physically down, as buttonBit() masks.
  virtual std::uint32_t buttonsDown() = 0;
  // Binds the calling thread to the desktop that receives input.
  virtual DesktopBinding bindInputDesktop() = 0;
  // Description of the window that has the input focus, for the notice sent
  // when a privileged window blocks injection; empty when unknown.
  virtual std::string foregroundWindow() = 0;
};

struct InputInjectorOptions {
  std::string display;  // X display name on Linux (empty: $DISPLAY); ignored elsewhere
};

// The platform's injector, or null with `*error` set.
std::unique_ptr<InputInjector> createInputInjector(const InputInjectorOptions& opts,
                                                   std::string* error = nullptr);

}  // namespace omb::host

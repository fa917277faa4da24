#pragma once
// A small X client for tests: one full-screen window holding the focus that
// records the key, button and motion events it receives.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

namespace omb::test {

struct XEvent {
  std::uint8_t type = 0;  // 2 KeyPress, 3 KeyRelease, 4 ButtonPress, 5 ButtonRelease, 6 Motion
  std::uint8_t detail = 0;  // keycode or button
  std::uint16_t state = 0;  // modifier and button mask before the event
  int x = 0, y = 0;         // root position
};

class XEventRecorder {
 public:
  explicit XEventRecorder(const std::string& display);
  ~XEventRecorder();
  XEventRecorder(const XEventRecorder&) = delete;
  XEventRecorder& operator=(const XEventRecorder&) = delete;

  bool ok() const { return ok_; }
  // Reads events until `done(events)` holds or `timeout` passes.
  bool waitFor(const std::function<bool(const std::vector<XEvent>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  const std::vector<XEvent>& events() const { return events_; }
  void clear() { events_.clear(); }
  // Text typed by the recorded key presses (printable ASCII; Shift honoured).
  std::string typedText();
  // Pointer position and the modifier/button mask, from the server.
  bool pointer(int* x, int* y, std::uint16_t* mask);
  // Keycodes the server reports down.
  std::vector<int> keysDown();
  // The keycode that types `keysym` without modifiers, or 0.
  int keycodeOf(std::uint32_t keysym);
  // Swaps the symbols of two keycodes on the server's keyboard map.
  bool swapKeys(int a, int b);
  // Takes `keysym` off every key of the server's keyboard map.
  bool clearSymbol(std::uint32_t keysym);
  xcb_connection_t* connection() { return conn_; }

 private:
  void pump();
  void reloadMap();

  xcb_connection_t* conn_ = nullptr;
  xcb_key_symbols_t* syms_ = nullptr;
  std::uint32_t window_ = 0;
  std::uint32_t root_ = 0;
  bool ok_ = false;
  std::vector<XEvent> events_;
};

}  // namespace omb::test

// Input injection on X11: XTest fake input for buttons, wheel and keys,
// pointer warps for positions, QueryPointer for the cursor and the button
// mask. Keys go through keysyms to the keycodes of the server's current
// keyboard map, so a key name presses the key that types it.
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "common/log.h"
#include "host/input/input_injector.h"
#include "host/platform/linux/x11_keysyms.h"

namespace omb::host {
namespace {

constexpr int kErrConnection = 32;  // EPIPE: the X connection broke

constexpr std::uint8_t kKeyPress = 2, kKeyRelease = 3, kButtonPress = 4, kButtonRelease = 5;

std::uint8_t xButton(PointerButton b) {
  switch (b) {
    case PointerButton::left: return 1;
    case PointerButton::middle: return 2;
    case PointerButton::right: return 3;
  }
  return 1;
}

std::int16_t toInt16(std::int64_t v) { return std::int16_t(std::clamp<std::int64_t>(v, -32768, 32767)); }

class X11InputInjector final : public InputInjector {
 public:
  X11InputInjector(xcb_connection_t* c, xcb_window_t root, int w, int h)
      : conn_(c), root_(root), syms_(xcb_key_symbols_alloc(c)), setupRect_{0, 0, w, h} {
    keycodes_.fill(kUnknown);
  }
  ~X11InputInjector() override {
    if (syms_) xcb_key_symbols_free(syms_);
    xcb_disconnect(conn_);
  }
  X11InputInjector(const X11InputInjector&) = delete;
  X11InputInjector& operator=(const X11InputInjector&) = delete;

  InjectResult movePointer(int x, int y) override {
    drainEvents();
    xcb_warp_pointer(conn_, XCB_NONE, root_, 0, 0, 0, 0, toInt16(x), toInt16(y));
    return flush();
  }

  InjectResult pressButton(PointerButton b, bool down) override {
    drainEvents();
    xcb_test_fake_input(conn_, down ? kButtonPress : kButtonRelease, xButton(b), XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                        0);
    return flush();
  }

  InjectResult scrollWheel(int steps) override {
    drainEvents();
    if (steps == 0) return {};
    // Button 4 scrolls up (away from the user), 5 down; one click per notch.
    std::uint8_t button = steps > 0 ? 4 : 5;
    int notches = std::clamp(std::abs(steps), 1, 10);
    for (int i = 0; i < notches; ++i) {
      xcb_test_fake_input(conn_, kButtonPress, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
      xcb_test_fake_input(conn_, kButtonRelease, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    return flush();
  }

  InjectResult pressKey(Key k, bool down) override {
    xcb_keycode_t kc = keycodeFor(k);
    if (kc == 0) return {};  // reported once; nothing to press
    xcb_test_fake_input(conn_, down ? kKeyPress : kKeyRelease, kc, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    return flush();
  }

  CursorPoint cursorPos() override {
    xcb_query_pointer_reply_t* r = xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr);
    if (!r) return {};
    CursorPoint p{r->root_x, r->root_y, true};
    std::free(r);
    return p;
  }

  ScreenRect screenRect() override {
    // Asked on every pixel move; the root size changes rarely (RandR).
    using namespace std::chrono;
    std::lock_guard lk(rectMu_);
    auto t = steady_clock::now();
    if (rectValid_ && t - rectAt_ < milliseconds(250)) return rect_;
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, root_), nullptr);
    if (g && g->width > 0 && g->height > 0) {
      rect_ = {0, 0, g->width, g->height};
    } else {
      rect_ = setupRect_;
    }
    std::free(g);
    rectValid_ = true;
    rectAt_ = t;
    return rect_;
  }

  std::uint32_t buttonsDown() override {
    xcb_query_pointer_reply_t* r = xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr);
    if (!r) return 0;
    std::uint32_t bits = 0;
    if (r->mask & XCB_BUTTON_MASK_1) bits |= 1;
    if (r->mask & XCB_BUTTON_MASK_3) bits |= 2;
    if (r->mask & XCB_BUTTON_MASK_2) bits |= 4;
    std::free(r);
    return bits;
  }

  // There is one desktop per X display: always bound.
  DesktopBinding bindInputDesktop() override { return {}; }

  // X has no privilege barrier between clients, so nothing needs naming.
  std::string foregroundWindow() override { return {}; }

 private:
  static constexpr std::int16_t kUnknown = -1;

  InjectResult flush() {
    if (xcb_flush(conn_) <= 0 || xcb_connection_has_error(conn_)) {
      return {InjectError{InjectFailure::other, kErrConnection, {}}};
    }
    return {};
  }

  // Reads what the server sent us unasked: keyboard map changes, and errors
  // of unchecked requests (dropped so they never pile up).
  void drainEvents() {
    std::lock_guard lk(keyMu_);
    drainEventsLocked();
  }

  void drainEventsLocked() {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
      if ((ev->response_type & 0x7F) == XCB_MAPPING_NOTIFY) {
        auto* m = reinterpret_cast<xcb_mapping_notify_event_t*>(ev);
        if (m->request == XCB_MAPPING_KEYBOARD && syms_) {
          // A fresh table rather than xcb_refresh_keyboard_mapping: that one
          // ignores the notice while the first map request is still
          // unanswered, and the old map would then be used until the next
          // change.
          xcb_key_symbols_free(syms_);
          syms_ = xcb_key_symbols_alloc(conn_);
          keycodes_.fill(kUnknown);
        }
      }
      std::free(ev);
    }
  }

  // 0 when the current map has no key for `k` (reported once per key).
  xcb_keycode_t keycodeFor(Key k) {
    std::lock_guard lk(keyMu_);
    drainEventsLocked();
    std::size_t i = std::size_t(k);
    if (i >= keycodes_.size() || !syms_) return 0;
    if (keycodes_[i] != kUnknown) return xcb_keycode_t(keycodes_[i]);
    xcb_keycode_t found = 0;
    for (std::uint32_t ks : x11::keysymsFor(k)) {
      xcb_keycode_t* kcs = xcb_key_symbols_get_keycode(syms_, ks);
      if (!kcs) continue;
      // Prefer a key that types the symbol without Shift.
      for (xcb_keycode_t* p = kcs; *p != XCB_NO_SYMBOL; ++p) {
        if (found == 0) found = *p;
        if (xcb_key_symbols_get_keysym(syms_, *p, 0) == ks) {
          found = *p;
          break;
        }
      }
      std::free(kcs);
      if (found != 0) break;
    }
    keycodes_[i] = std::int16_t(found);
    if (found == 0 && !reported_.test(i)) {
      reported_.set(i);
      logf("未识别的按键 {}：本机键盘映射里没有对应的键，已丢弃", keyName(k));
    }
    return found;
  }

  xcb_connection_t* conn_;
  xcb_window_t root_;
  std::mutex keyMu_;
  xcb_key_symbols_t* syms_;
  std::array<std::int16_t, kKeyCount> keycodes_{};
  std::bitset<kKeyCount> reported_;
  std::mutex rectMu_;
  ScreenRect setupRect_;
  ScreenRect rect_{};
  bool rectValid_ = false;
  std::chrono::steady_clock::time_point rectAt_{};
};

}  // namespace

std::unique_ptr<InputInjector> createInputInjector(const InputInjectorOptions& opts, std::string* error) {
  auto fail = [&](std::string why) -> std::unique_ptr<InputInjector> {
    if (error) *error = std::move(why);
    return nullptr;
  };
  int screenNum = 0;
  xcb_connection_t* c = xcb_connect(opts.display.empty() ? nullptr : opts.display.c_str(), &screenNum);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return fail("cannot open X display " + (opts.display.empty() ? std::string("$DISPLAY") : opts.display));
  }
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_test_id);
  if (!ext || !ext->present) {
    xcb_disconnect(c);
    return fail("X server has no XTEST extension");
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNum && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return fail("X display has no screen " + std::to_string(screenNum));
  }
  xcb_screen_t* s = it.data;
  return std::make_unique<X11InputInjector>(c, s->root, s->width_in_pixels, s->height_in_pixels);
}

}  // namespace omb::host

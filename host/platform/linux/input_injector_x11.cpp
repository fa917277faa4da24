// Input injection on X11: XTest fake input for buttons, wheel and keys,
// pointer warps for absolute positions, QueryPointer for the cursor and the
// button mask. Virtual keys go through keysyms to the keycodes of the
// server's current keyboard map, so a key name presses the key that types it.
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "common/log.h"
#include "host/input/input_injector.h"
#include "host/platform/linux/x11_keysyms.h"

namespace omb::host {
namespace {

// Error numbers handed to the logic; 5 and 6 carry Windows meanings there,
// so X failures use others.
constexpr int kErrConnection = 32;  // the X connection broke

constexpr std::uint8_t kKeyPress = 2, kKeyRelease = 3, kButtonPress = 4, kButtonRelease = 5, kMotion = 6;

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

  InjectResult sendMouse(const MOUSEINPUT& in) override {
    drainEvents();
    std::uint32_t f = in.dwFlags;
    if (f & MouseFlag::Move) {
      if (f & MouseFlag::Absolute) {
        ScreenRect r = screenRect();
        double nx = std::clamp(in.dx, 0, 65535) / 65535.0, ny = std::clamp(in.dy, 0, 65535) / 65535.0;
        std::int64_t x = r.x + std::llround(nx * std::max(r.width - 1, 0));
        std::int64_t y = r.y + std::llround(ny * std::max(r.height - 1, 0));
        xcb_test_fake_input(conn_, kMotion, 0, XCB_CURRENT_TIME, root_, toInt16(x), toInt16(y), 0);
      } else {
        xcb_test_fake_input(conn_, kMotion, 1, XCB_CURRENT_TIME, XCB_NONE, toInt16(in.dx), toInt16(in.dy), 0);
      }
    }
    static constexpr struct {
      std::uint32_t flag;
      std::uint8_t type;
      std::uint8_t button;
    } kButtons[] = {
        {MouseFlag::LeftDown, kButtonPress, 1},   {MouseFlag::LeftUp, kButtonRelease, 1},
        {MouseFlag::RightDown, kButtonPress, 3},  {MouseFlag::RightUp, kButtonRelease, 3},
        {MouseFlag::MiddleDown, kButtonPress, 2}, {MouseFlag::MiddleUp, kButtonRelease, 2},
    };
    for (const auto& b : kButtons) {
      if (f & b.flag) xcb_test_fake_input(conn_, b.type, b.button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    if ((f & MouseFlag::Wheel) && in.mouseData != 0) {
      // Button 4 scrolls up (away from the user), 5 down; one click per notch.
      std::uint8_t button = in.mouseData > 0 ? 4 : 5;
      int notches = std::clamp(std::abs(in.mouseData / 120), 1, 10);
      for (int i = 0; i < notches; ++i) {
        xcb_test_fake_input(conn_, kButtonPress, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(conn_, kButtonRelease, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
      }
    }
    return flush();
  }

  InjectResult sendKey(const KEYBDINPUT& in) override {
    xcb_keycode_t kc = keycodeFor(in.wVk);
    if (kc == 0) return {};  // reported once; nothing to press
    bool up = (in.dwFlags & KeyFlag::KeyUp) != 0;
    xcb_test_fake_input(conn_, up ? kKeyRelease : kKeyPress, kc, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    return flush();
  }

  bool setCursorPos(int x, int y) override {
    drainEvents();
    xcb_warp_pointer(conn_, XCB_NONE, root_, 0, 0, 0, 0, toInt16(x), toInt16(y));
    return flush().ok;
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

 private:
  static constexpr std::int16_t kUnknown = -1;

  InjectResult flush() {
    if (xcb_flush(conn_) <= 0 || xcb_connection_has_error(conn_)) return {false, kErrConnection};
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
          xcb_refresh_keyboard_mapping(syms_, m);
          keycodes_.fill(kUnknown);
        }
      }
      std::free(ev);
    }
  }

  // 0 when the current map has no key for `vk` (reported once per key).
  xcb_keycode_t keycodeFor(std::uint16_t vk) {
    std::lock_guard lk(keyMu_);
    drainEventsLocked();
    if (vk >= keycodes_.size() || !syms_) return 0;
    if (keycodes_[vk] != kUnknown) return xcb_keycode_t(keycodes_[vk]);
    xcb_keycode_t found = 0;
    for (std::uint32_t ks : x11::keysymsForVK(vk)) {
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
    keycodes_[vk] = std::int16_t(found);
    if (found == 0 && !reported_.test(vk)) {
      reported_.set(vk);
      logf("未识别的按键 vk=0x{:02X}：本机键盘映射里没有对应的键，已丢弃", vk);
    }
    return found;
  }

  xcb_connection_t* conn_;
  xcb_window_t root_;
  std::mutex keyMu_;
  xcb_key_symbols_t* syms_;
  std::array<std::int16_t, 256> keycodes_{};
  std::bitset<256> reported_;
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

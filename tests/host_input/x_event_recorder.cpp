/*
 * Records the input events that reach a full-screen window on its own X connection, and answers
 * questions about the server's state. Waiting and text decoding first pump queued events into one
 * list, which grows until it is cleared. Pointer, key-state and keyboard-map calls are round trips
 * to the server and do not rely on recorded events. The keyboard map can also be rewritten, so
 * symbol lookups reload it first. The recorder is usable only if the constructor got the focus,
 * which ok() tells.
 */
#include "tests/host_input/x_event_recorder.h"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace omb::test {

XEventRecorder::XEventRecorder(const std::string& display) {
  int screenNum = 0;
  conn_ = xcb_connect(display.c_str(), &screenNum);
  // xcb_connect returns an object even on failure, so the error is asked for separately. ok_ stays
  // false on this early return, and the destructor still frees the connection.
  if (xcb_connection_has_error(conn_)) return;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
  for (int i = 0; i < screenNum && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return;
  xcb_screen_t* s = it.data;
  root_ = s->root;
  window_ = xcb_generate_id(conn_);
  // The values must stand in ascending order of their mask bits, so override-redirect comes before
  // the event mask.
  std::uint32_t values[] = {1,  // override-redirect: no window manager needed
                            XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
                                XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION};
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, s->width_in_pixels, s->height_in_pixels, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
                    values);
  xcb_map_window(conn_, window_);
  xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
  // This reply comes only after the server has handled the create, map and focus requests, and it
  // shows whether the window really got the focus; without it key events could go elsewhere.
  auto* f = xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr);
  ok_ = f && f->focus == window_;
  std::free(f);
  syms_ = xcb_key_symbols_alloc(conn_);
}

XEventRecorder::~XEventRecorder() {
  if (syms_) xcb_key_symbols_free(syms_);
  if (conn_) xcb_disconnect(conn_);
}

void XEventRecorder::pump() {
  while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
    // The top bit marks events sent by another client; left in, it would keep their type from
    // matching.
    std::uint8_t type = ev->response_type & 0x7F;
    if (type >= XCB_KEY_PRESS && type <= XCB_MOTION_NOTIFY) {
      // Key, button and motion events share this layout.
      auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
      events_.push_back({type, k->detail, k->state, k->root_x, k->root_y});
    }
    std::free(ev);
  }
}

bool XEventRecorder::waitFor(const std::function<bool(const std::vector<XEvent>&)>& done,
                             std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pump();
    if (done(events_)) return true;
    if (std::chrono::steady_clock::now() >= deadline || xcb_connection_has_error(conn_)) return false;
    pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
    // The wait is short because reading a reply may already have moved events from the socket into
    // xcb's queue. poll would not notice those, so pump() must look again soon.
    poll(&p, 1, 20);
  }
}

// The current map, read afresh: a test may have just changed it.
void XEventRecorder::reloadMap() {
  if (syms_) xcb_key_symbols_free(syms_);
  syms_ = xcb_key_symbols_alloc(conn_);
}

std::string XEventRecorder::typedText() {
  pump();
  reloadMap();
  std::string out;
  for (const auto& e : events_) {
    if (e.type != XCB_KEY_PRESS) continue;
    // Column 1 holds the shifted symbol, column 0 the plain one. The map is the current one, not
    // that of the press, and other modifiers are ignored, so Ctrl+A reads as a.
    xcb_keysym_t ks = xcb_key_symbols_get_keysym(syms_, e.detail, (e.state & XCB_MOD_MASK_SHIFT) ? 1 : 0);
    if (ks >= 0x20 && ks <= 0x7E) out += char(ks);
  }
  return out;
}

bool XEventRecorder::pointer(int* x, int* y, std::uint16_t* mask) {
  auto* r = xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr);
  if (!r) return false;
  if (x) *x = r->root_x;
  if (y) *y = r->root_y;
  if (mask) *mask = r->mask;
  std::free(r);
  return true;
}

std::vector<int> XEventRecorder::keysDown() {
  std::vector<int> down;
  auto* r = xcb_query_keymap_reply(conn_, xcb_query_keymap(conn_), nullptr);
  if (!r) return down;
  for (int kc = 0; kc < 256; ++kc) {
    // One bit per keycode: keycode 38 is byte 4, bit 6.
    if (r->keys[kc / 8] & (1 << (kc % 8))) down.push_back(kc);
  }
  std::free(r);
  return down;
}

int XEventRecorder::keycodeOf(std::uint32_t keysym) {
  pump();
  reloadMap();
  xcb_keycode_t* kcs = xcb_key_symbols_get_keycode(syms_, keysym);
  int kc = kcs ? kcs[0] : 0;
  std::free(kcs);
  return kc;
}

bool XEventRecorder::swapKeys(int a, int b) {
  auto* m = xcb_get_keyboard_mapping_reply(conn_, xcb_get_keyboard_mapping(conn_, std::uint8_t(a), 1), nullptr);
  auto* n = xcb_get_keyboard_mapping_reply(conn_, xcb_get_keyboard_mapping(conn_, std::uint8_t(b), 1), nullptr);
  bool ok = false;
  if (m && n && m->keysyms_per_keycode == n->keysyms_per_keycode) {
    std::uint8_t per = m->keysyms_per_keycode;
    std::vector<xcb_keysym_t> sa(xcb_get_keyboard_mapping_keysyms(m), xcb_get_keyboard_mapping_keysyms(m) + per);
    std::vector<xcb_keysym_t> sb(xcb_get_keyboard_mapping_keysyms(n), xcb_get_keyboard_mapping_keysyms(n) + per);
    // Both rows were fetched before either key is changed, so the first write cannot spoil the
    // second. If only one change succeeds it stays in place and the result is false.
    auto c1 = xcb_change_keyboard_mapping_checked(conn_, 1, std::uint8_t(a), per, sb.data());
    auto c2 = xcb_change_keyboard_mapping_checked(conn_, 1, std::uint8_t(b), per, sa.data());
    xcb_generic_error_t* e1 = xcb_request_check(conn_, c1);
    xcb_generic_error_t* e2 = xcb_request_check(conn_, c2);
    ok = !e1 && !e2;
    std::free(e1);
    std::free(e2);
  }
  std::free(m);
  std::free(n);
  return ok;
}

bool XEventRecorder::clearSymbol(std::uint32_t keysym) {
  const xcb_setup_t* setup = xcb_get_setup(conn_);
  int first = setup->min_keycode, count = setup->max_keycode - setup->min_keycode + 1;
  auto* m = xcb_get_keyboard_mapping_reply(conn_, xcb_get_keyboard_mapping(conn_, std::uint8_t(first), std::uint8_t(count)),
                                           nullptr);
  if (!m) return false;
  std::uint8_t per = m->keysyms_per_keycode;
  const xcb_keysym_t* all = xcb_get_keyboard_mapping_keysyms(m);
  std::vector<xcb_keysym_t> none(per, XCB_NO_SYMBOL);
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    const xcb_keysym_t* row = all + std::size_t(i) * per;
    if (std::find(row, row + per, keysym) == row + per) continue;
    // The whole row is blanked, so the key loses its other symbols as well. A keysym found on no
    // key still yields true.
    auto c = xcb_change_keyboard_mapping_checked(conn_, 1, std::uint8_t(first + i), per, none.data());
    xcb_generic_error_t* e = xcb_request_check(conn_, c);
    ok = !e;
    std::free(e);
  }
  std::free(m);
  return ok;
}

}  // namespace omb::test

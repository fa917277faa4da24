// A window on the host's display that changes colour on every button press:
// what the viewer must see after it clicks, for click-to-photon timing.
//   omb_click_target X Y W H
// Runs until killed. An override-redirect window needs no window manager
// and stays exactly where it is put.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

struct Conn {
  xcb_connection_t* c;
  ~Conn() { xcb_disconnect(c); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s X Y W H\n", argv[0]);
    return 2;
  }
  int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  int w = std::atoi(argv[3]), h = std::atoi(argv[4]);
  if (w <= 0 || h <= 0 || w > 8192 || h > 8192) {
    std::fprintf(stderr, "bad size %dx%d\n", w, h);
    return 2;
  }
  Conn conn{xcb_connect(nullptr, nullptr)};
  if (xcb_connection_has_error(conn.c)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn.c)).data;
  // Two colours far apart in every channel, so JPEG noise cannot blur them.
  const std::uint32_t colours[2] = {0xd62828, 0x1e6fd9};
  int cur = 0;

  xcb_window_t win = xcb_generate_id(conn.c);
  std::uint32_t vals[] = {colours[0], 1, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS};
  xcb_create_window(conn.c, XCB_COPY_FROM_PARENT, win, screen->root, std::int16_t(x), std::int16_t(y),
                    std::uint16_t(w), std::uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, vals);
  xcb_gcontext_t gc = xcb_generate_id(conn.c);
  xcb_create_gc(conn.c, gc, win, XCB_GC_FOREGROUND, &colours[0]);
  xcb_map_window(conn.c, win);
  xcb_flush(conn.c);

  xcb_rectangle_t all{0, 0, std::uint16_t(w), std::uint16_t(h)};
  auto paint = [&] {
    xcb_change_gc(conn.c, gc, XCB_GC_FOREGROUND, &colours[cur]);
    xcb_poly_fill_rectangle(conn.c, win, gc, 1, &all);
    xcb_flush(conn.c);
  };
  std::printf("ready\n");
  std::fflush(stdout);
  while (xcb_generic_event_t* ev = xcb_wait_for_event(conn.c)) {
    std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> own(ev, &std::free);
    switch (ev->response_type & 0x7f) {
      case XCB_BUTTON_PRESS:
        cur ^= 1;
        paint();
        break;
      case XCB_EXPOSE:
        paint();
        break;
      default:
        break;
    }
  }
  return 0;
}

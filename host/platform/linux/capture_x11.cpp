// X11 screen operations for the capturer: the root window is the virtual
// desktop. Grabs go through MIT-SHM into one shared segment that is reused
// across grabs; without MIT-SHM (remote display, disabled extension) plain
// GetImage copies the reply into a private buffer. With the DAMAGE extension
// the root window reports whether anything was drawn since the last copy, so
// a still screen is not copied at all.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/video/capture_platform.h"

namespace omb::video {
namespace {

template <class T>
struct FreeReply {
  T* p;
  explicit FreeReply(T* r) : p(r) {}
  ~FreeReply() { std::free(p); }
  FreeReply(const FreeReply&) = delete;
  FreeReply& operator=(const FreeReply&) = delete;
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

class X11CapturePlatform final : public CapturePlatform {
 public:
  X11CapturePlatform() {
    int screenNum = 0;
    conn_ = xcb_connect(nullptr, &screenNum);
    if (xcb_connection_has_error(conn_)) return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screenNum && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return;
    screen_ = it.data;
    // Grabs are read as 4 bytes per pixel; other layouts are refused.
    xcb_format_iterator_t f = xcb_setup_pixmap_formats_iterator(xcb_get_setup(conn_));
    for (; f.rem; xcb_format_next(&f))
      if (f.data->depth == screen_->root_depth) bpp32_ = f.data->bits_per_pixel == 32;
    auto shm = FreeReply(xcb_shm_query_version_reply(conn_, xcb_shm_query_version(conn_), nullptr));
    shmOK_ = bool(shm) && std::getenv("OMB_NO_SHM") == nullptr;
    watchDamage();
  }

  ~X11CapturePlatform() override {
    releaseSurface();
    if (damage_ && alive()) xcb_damage_destroy(conn_, damage_);
    if (conn_) xcb_disconnect(conn_);
  }
  X11CapturePlatform(const X11CapturePlatform&) = delete;
  X11CapturePlatform& operator=(const X11CapturePlatform&) = delete;

  bool alive() const { return conn_ && !xcb_connection_has_error(conn_) && screen_; }

  DesktopRect virtualDesktop() override {
    if (!alive()) return {};
    // The root window follows RandR resizes; the setup block does not.
    auto g = FreeReply(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, screen_->root), nullptr));
    if (!g) return {};
    return {0, 0, g->width, g->height};
  }

  DesktopRect primaryScreen() override {
    if (!alive()) return {};
    auto pr = FreeReply(xcb_randr_get_output_primary_reply(
        conn_, xcb_randr_get_output_primary(conn_, screen_->root), nullptr));
    if (pr && pr->output != XCB_NONE) {
      auto oi = FreeReply(xcb_randr_get_output_info_reply(
          conn_, xcb_randr_get_output_info(conn_, pr->output, XCB_CURRENT_TIME), nullptr));
      if (oi && oi->crtc != XCB_NONE) {
        auto ci = FreeReply(xcb_randr_get_crtc_info_reply(
            conn_, xcb_randr_get_crtc_info(conn_, oi->crtc, XCB_CURRENT_TIME), nullptr));
        if (ci && ci->width > 0 && ci->height > 0) return {0, 0, ci->width, ci->height};
      }
    }
    return {0, 0, screen_->width_in_pixels, screen_->height_in_pixels};
  }

  std::optional<std::string> createSurface(int w, int h) override {
    if (!alive()) return std::string("无法连接 X 显示");
    if (!bpp32_) return std::string("X 显示不是 32 位像素");
    w_ = w;
    h_ = h;
    std::size_t bytes = std::size_t(w) * std::size_t(h) * 4;
    if (shmOK_) {
      shmId_ = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
      if (shmId_ >= 0) {
        void* addr = shmat(shmId_, nullptr, 0);
        // Marked for removal at once: the segment goes away with its last user.
        shmctl(shmId_, IPC_RMID, nullptr);
        if (addr != reinterpret_cast<void*>(-1)) {
          shmAddr_ = static_cast<std::uint8_t*>(addr);
          seg_ = xcb_generate_id(conn_);
          auto err = xcb_request_check(conn_, xcb_shm_attach_checked(conn_, seg_, shmId_, 0));
          if (!err) return std::nullopt;
          std::free(err);
          seg_ = 0;
          shmdt(shmAddr_);
          shmAddr_ = nullptr;
        }
        shmId_ = -1;
      }
      shmOK_ = false;  // fall back for good
    }
    plain_.assign(bytes, 0);
    return std::nullopt;
  }

  const char* copyName() const override { return "XGetImage"; }

  bool copy(int x, int y, int w, int h) override {
    if (!alive() || w != w_ || h != h_) return false;
    // Cleared before the image is read: drawing from here on is reported
    // again, even when the image already holds it.
    if (damage_) {
      subtractSeq_ = xcb_damage_subtract(conn_, damage_, XCB_NONE, XCB_NONE).sequence;
      damaged_ = false;
    }
    bool ok = copyImage(x, y, w, h);
    if (damage_) {
      takeDamageEvents(true);
      if (!ok) damaged_ = true;
    }
    return ok;
  }

  bool mayHaveChanged() override {
    if (!damage_ || !alive()) return true;
    // What already arrived is enough when it reports a change (moving scenes).
    takeDamageEvents(false, true);
    if (damaged_) return true;
    // Else a round trip, so that whatever the server drew before now has
    // been reported to us.
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    takeDamageEvents(false);
    return damaged_ || !alive();
  }

  const std::uint8_t* surfacePixels() override {
    if (shmAddr_) return shmAddr_;
    return plain_.empty() ? nullptr : plain_.data();
  }

  void releaseSurface() override {
    if (seg_ && alive()) xcb_shm_detach(conn_, seg_);
    if (seg_ && conn_) xcb_flush(conn_);
    seg_ = 0;
    if (shmAddr_) shmdt(shmAddr_);
    shmAddr_ = nullptr;
    shmId_ = -1;
    plain_.clear();
    plain_.shrink_to_fit();
  }

  bool inputDesktopReachable() override { return alive(); }

  std::optional<Point> cursorPos() override {
    if (!alive()) return std::nullopt;
    auto r = FreeReply(xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, screen_->root), nullptr));
    if (!r || !r->same_screen) return std::nullopt;
    return Point{r->root_x, r->root_y};
  }

 private:
  // Reports on the root window (and so everything shown on it) when the
  // server has DAMAGE; without it every grab copies.
  void watchDamage() {
    if (std::getenv("OMB_NO_DAMAGE")) return;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_, &xcb_damage_id);
    if (!ext || !ext->present) return;
    auto v = FreeReply(xcb_damage_query_version_reply(conn_, xcb_damage_query_version(conn_, 1, 1), nullptr));
    if (!v) return;
    xcb_damage_damage_t d = xcb_generate_id(conn_);
    xcb_generic_error_t* err = xcb_request_check(
        conn_, xcb_damage_create_checked(conn_, d, screen_->root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY));
    if (err) {
      std::free(err);
      return;
    }
    damage_ = d;
    damageEvent_ = std::uint8_t(ext->first_event + XCB_DAMAGE_NOTIFY);
    damaged_ = true;
  }

  // Takes the events queued (and, with `read`, those waiting on the
  // socket). Right after a copy, reports made before its subtract are about
  // what the copy already holds.
  void takeDamageEvents(bool afterCopy, bool read = false) {
    while (xcb_generic_event_t* ev = read ? xcb_poll_for_event(conn_) : xcb_poll_for_queued_event(conn_)) {
      if ((ev->response_type & 0x7F) == damageEvent_) {
        bool stale = afterCopy && std::int16_t(std::uint16_t(ev->sequence - subtractSeq_)) < 0;
        if (!stale) damaged_ = true;
      }
      std::free(ev);
    }
  }

  bool copyImage(int x, int y, int w, int h) {
    if (shmAddr_) {
      auto r = FreeReply(xcb_shm_get_image_reply(
          conn_,
          xcb_shm_get_image(conn_, screen_->root, std::int16_t(x), std::int16_t(y), std::uint16_t(w),
                            std::uint16_t(h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0),
          nullptr));
      return bool(r) && r->depth >= 24;
    }
    auto r = FreeReply(xcb_get_image_reply(
        conn_,
        xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, std::int16_t(x), std::int16_t(y),
                      std::uint16_t(w), std::uint16_t(h), ~0u),
        nullptr));
    if (!r || r->depth < 24) return false;
    int len = xcb_get_image_data_length(r.p);
    if (len < 0 || std::size_t(len) != plain_.size()) return false;
    std::memcpy(plain_.data(), xcb_get_image_data(r.p), plain_.size());
    return true;
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  bool shmOK_ = false;
  bool bpp32_ = false;
  int shmId_ = -1;
  std::uint8_t* shmAddr_ = nullptr;
  xcb_shm_seg_t seg_ = 0;
  std::vector<std::uint8_t> plain_;
  int w_ = 0, h_ = 0;
  xcb_damage_damage_t damage_ = 0;  // 0: no DAMAGE, every grab copies
  std::uint8_t damageEvent_ = 0;
  unsigned subtractSeq_ = 0;  // request number of the last subtract
  bool damaged_ = true;       // drawn since the last copy (or unknown)
};

}  // namespace

std::unique_ptr<CapturePlatform> createCapturePlatform() {
  auto p = std::make_unique<X11CapturePlatform>();
  if (!p->alive()) return nullptr;
  return p;
}

}  // namespace omb::video

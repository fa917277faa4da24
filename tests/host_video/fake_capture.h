#pragma once
// An in-memory desktop behind the capture platform interface, plus a rig that
// runs the JPEG stream against it with a fake host (fake clock, recording
// sender).
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/media.h"
#include "host/video/capture_platform.h"
#include "host/video/capturer.h"
#include "host/video/stream_loop.h"
#include "tests/host_video/fake_stream_host.h"

namespace omb::video::test {

// What the fake platform shows; owned by the test, read by the platform.
struct FakeScreen {
  DesktopRect rect{0, 0, 100, 70};
  std::vector<std::uint8_t> pixels;  // rect.w × rect.h × 4, BGRX
  std::optional<Point> cursor;
  int failCopies = 0;    // copies that fail before the next succeeds
  int failSurfaces = 0;  // surface builds that fail
  int surfacesBuilt = 0;
  int copies = 0;  // successful copies
  // Damage tracking: when on, the platform tells whether anything was drawn
  // since the last copy; off, it cannot tell (every grab copies).
  bool tracksDamage = false;
  bool damaged = true;

  void resize(int w, int h) {
    rect.w = w;
    rect.h = h;
    pixels.assign(std::size_t(w) * std::size_t(h) * 4, 0);
    damaged = true;
  }
  void set(int x, int y, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    damaged = true;
    std::uint8_t* p = &pixels[(std::size_t(y) * std::size_t(rect.w) + std::size_t(x)) * 4];
    p[0] = b;
    p[1] = g;
    p[2] = r;
  }
  void fill(int x0, int y0, int x1, int y1, std::uint8_t v) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) set(x, y, v, std::uint8_t(v + 1), std::uint8_t(v + 2));
  }
};

class FakeCapturePlatform final : public CapturePlatform {
 public:
  explicit FakeCapturePlatform(FakeScreen& s) : s_(s) {}
  DesktopRect virtualDesktop() override { return s_.rect; }
  DesktopRect primaryScreen() override { return {0, 0, s_.rect.w, s_.rect.h}; }
  std::optional<std::string> createSurface(int w, int h) override {
    if (s_.failSurfaces > 0) {
      --s_.failSurfaces;
      return std::string("surface failed");
    }
    ++s_.surfacesBuilt;
    w_ = w;
    h_ = h;
    surface_.assign(std::size_t(w) * std::size_t(h) * 4, 0);
    return std::nullopt;
  }
  const char* copyName() const override { return "FakeCopy"; }
  bool copy(int, int, int w, int h) override {
    if (s_.failCopies > 0) {
      --s_.failCopies;
      return false;
    }
    // A surface of the old size cannot take the new screen.
    if (w != s_.rect.w || h != s_.rect.h || w != w_ || h != h_) return false;
    std::memcpy(surface_.data(), s_.pixels.data(), surface_.size());
    s_.damaged = false;
    ++s_.copies;
    return true;
  }
  // A screen that cannot be copied cannot be vouched for either.
  bool mayHaveChanged() override { return !s_.tracksDamage || s_.damaged || s_.failCopies > 0; }
  const std::uint8_t* surfacePixels() override { return surface_.empty() ? nullptr : surface_.data(); }
  void releaseSurface() override { surface_.clear(); }
  bool inputDesktopReachable() override { return true; }
  std::optional<Point> cursorPos() override { return s_.cursor; }

 private:
  FakeScreen& s_;
  std::vector<std::uint8_t> surface_;
  int w_ = 0, h_ = 0;
};

struct SentMsg {
  std::uint8_t kind = 0;
  std::string header;
  Bytes payload;
  bool key = false;
};

// A JPEG stream against the fake desktop and a fake host. Time moves only
// through the host's sleeps.
struct StreamRig {
  FakeScreen screen;
  FakeStreamHost host;
  std::atomic<std::int64_t>& now = host.now;
  std::atomic<std::uint64_t>& backlog = host.backlog;  // bytes waiting on the fake link
  VideoFlags& flags = host.vflags;
  StreamControls& ctrl = host.ctrl;
  std::vector<std::string>& json = host.json;
  std::unique_ptr<Capturer> cap;
  Abr abr{host.clock};
  std::vector<SentMsg> sent;     // accepted
  std::vector<SentMsg> offered;  // accepted or refused
  std::function<bool(const SentMsg&)> accept = [](const SentMsg&) { return true; };
  std::unique_ptr<JpegStreamer> js;

  // `damage`: the fake platform tells when the screen did not change.
  StreamRig(int w, int h, bool damage = false) {
    screen.resize(w, h);
    screen.tracksDamage = damage;
    cap = std::make_unique<Capturer>(std::make_unique<FakeCapturePlatform>(screen), host.clock);
    host.onMedia = [this](ByteView msg, bool key) {
      auto m = parseMedia(msg);
      if (!m) return false;
      SentMsg s{m->kind, std::string(m->header), Bytes(m->payload.begin(), m->payload.end()), key};
      bool ok = accept(s);
      offered.push_back(s);
      if (ok) sent.push_back(std::move(s));
      return ok;
    };
    js = std::make_unique<JpegStreamer>(host, parts());
    abr.resetABR(ctrl);
  }

  JpegParts parts() { return JpegParts{.cap = cap.get(), .abr = &abr}; }

  // Runs one pass and returns the messages it sent.
  std::vector<SentMsg> pass() {
    sent.clear();
    offered.clear();
    js->pass();
    return sent;
  }
};

}  // namespace omb::video::test

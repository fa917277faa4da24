#pragma once
// Window, link and picture stand-ins for the window benches, and a timer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "viewer/ui/app.h"

namespace omb::viewer::bench {

struct Win : WindowPort {
  int w, h;
  Win(int width, int height) : w(width), h(height) {}
  void requestRepaint() override {}
  void post(std::function<void()>) override {}
  int clientWidth() const override { return w; }
  int clientHeight() const override { return h; }
  void setFullscreen(bool) override {}
  void setMouseCapture(bool) override {}
  std::string clipboardText() override { return {}; }
  std::string chooseFile(const std::string&) override { return {}; }
  void destroy() override {}
};

// A 1920×1080 remote desktop whose messages go nowhere.
struct Link : SessionLink {
  void sendRaw(const std::string&) override {}
  void close() override {}
  int screenW() const override { return 1920; }
  int screenH() const override { return 1080; }
  std::uint64_t bytesReceived() const override { return 0; }
  bool sendMediaText(const std::string&) override { return true; }
};

// A busy 1920×1080 picture (no flat areas for the scaler to skip).
struct Pic : PictureSource {
  std::vector<std::uint8_t> px;
  Pic() : px(1920 * 1080 * 4) {
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 11));
  }
  void withPicture(const std::function<void(const std::uint8_t*, int, int)>& fn) const override {
    fn(px.data(), 1920, 1080);
  }
  void size(int& w, int& h) const override {
    w = 1920;
    h = 1080;
  }
};

// Mean milliseconds of `fn` over n runs after one warm-up run.
inline double msPer(int n, const std::function<void()>& fn) {
  fn();  // warm caches and font lookups
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / n;
}

}  // namespace omb::viewer::bench

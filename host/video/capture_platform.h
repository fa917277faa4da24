#pragma once
// The screen operations the capturer needs from the operating system. One
// implementation per platform; `createCapturePlatform()` is defined in exactly
// one platform file (host/platform/linux/capture_x11.cpp here).
//
// All calls are made by `Capturer` under its lock, so an implementation need
// not be thread-safe itself. `cursorPos` is also called under that lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace omb::video {

struct DesktopRect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const DesktopRect&) const = default;
};

struct Point {
  int x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// A picture that a grab produced: w × h pixels of 4 bytes (blue, green, red,
// unused), top row first, stride w × 4. Owned by whoever produced it; valid
// until the next grab.
struct Frame {
  const std::uint8_t* pixels = nullptr;
  int w = 0, h = 0;
  // No copy was made: the screen did not change, these are the previous
  // grab's pixels.
  bool unchanged = false;
  // Numbers the copies a capturer made; frames with the same non-zero serial
  // hold the same pixels, so a reader can tell whether it saw these already.
  // 0: unknown.
  std::uint64_t serial = 0;
  std::size_t bytes() const { return std::size_t(w) * std::size_t(h) * 4; }
};

class CapturePlatform {
 public:
  virtual ~CapturePlatform() = default;

  // Union of all monitors in virtual-desktop coordinates; w or h ≤ 0 when unknown.
  virtual DesktopRect virtualDesktop() = 0;
  // Size of the primary screen; used when the virtual rectangle is unknown.
  virtual DesktopRect primaryScreen() = 0;
  // Builds a w × h surface to copy the screen into. Empty on success, else the
  // error text to log. A surface built partly is released by `releaseSurface`.
  virtual std::optional<std::string> createSurface(int w, int h) = 0;
  // Copies the screen rectangle (x, y, w, h) into the surface.
  virtual bool copy(int x, int y, int w, int h) = 0;
  // The name of that copy in log lines ("BitBlt" on Windows).
  virtual const char* copyName() const { return "屏幕复制"; }
  // Whether the screen may have changed since the last successful copy;
  // true whenever the platform cannot tell.
  virtual bool mayHaveChanged() { return true; }
  // The surface's pixels (w × h × 4 bytes), or null without a surface.
  virtual const std::uint8_t* surfacePixels() = 0;
  virtual void releaseSurface() = 0;
  // A faster capture path asked first on every grab (desktop duplication on
  // Windows); nothing where there is none.
  virtual std::optional<Frame> grabAccelerated(int /*x*/, int /*y*/, int /*w*/, int /*h*/) {
    return std::nullopt;
  }
  // Whether the desktop that receives input can be opened right now.
  virtual bool inputDesktopReachable() = 0;
  // Mouse cursor position in virtual-desktop coordinates.
  virtual std::optional<Point> cursorPos() = 0;
};

// The platform's screen operations, or null when the platform has none.
std::unique_ptr<CapturePlatform> createCapturePlatform();

}  // namespace omb::video

#pragma once
// What the DXGI capture worker needs from a desktop duplication back end
// (host/platform/windows: Direct3D 11 and DXGI output duplication). The
// worker's logic (requests, cool-downs, warm-up, release check, frame
// checks) stays neutral; tests drive it with a fake back end.
//
// Threads: `DuplicationPlatform::remoteSession` is called on the grabbing
// thread; everything else on the worker thread alone, which creates the
// back end (`createOnWorker`) and destroys it.
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "host/video/capture_platform.h"

namespace omb::video {

// Result codes of AcquireNextFrame that the worker tells apart.
namespace dxgi {
constexpr std::uint32_t kOk = 0;
constexpr std::uint32_t kNotCurrentlyAvailable = 0x887A0022;
constexpr std::uint32_t kAccessLost = 0x887A0026;
constexpr std::uint32_t kWaitTimeout = 0x887A0027;
// Method-table position of ReleaseFrame in IDXGIOutputDuplication; the
// release check proves that calling it really lets go of a frame.
constexpr int kReleaseSlot = 14;
}  // namespace dxgi

// Debug lines "DXGI[dbg] ..." (ZP_DXGI_DEBUG=1); nothing otherwise.
class DxgiTrace {
 public:
  explicit DxgiTrace(bool on) : on_(on) {}
  bool on() const { return on_; }
  template <class... A>
  void operator()(fmt::format_string<A...> f, A&&... args) const {
    if (on_) logLine("DXGI[dbg] " + fmt::format(f, std::forward<A>(args)...));
  }

 private:
  bool on_;
};

// How copying an acquired frame went.
enum class FrameCopy {
  copied,     // the frame's pixels are in the buffer
  noTexture,  // the desktop resource is not a 2-D texture
  wrongFrame, // not 32-bit BGRA, or not the wanted size
  noStaging,  // the CPU-readable copy texture could not be made
  mapFailed,  // the copy could not be mapped for reading
};

// One duplication with its device, context and staging texture.
class DesktopDuplication {
 public:
  virtual ~DesktopDuplication() = default;

  // Releases everything held, then looks for the attached, unrotated output
  // whose desktop rectangle is exactly `want` and opens its duplication.
  // Each duplication opened is offered to `accept` (the release check); a
  // refused one is released with its device and the search goes on with the
  // next adapter. False when nothing was opened.
  virtual bool open(const DesktopRect& want, const std::function<bool()>& accept) = 0;
  virtual bool isOpen() const = 0;
  // Releases the duplication only (the device stays for the next `open`).
  virtual void closeDuplication() = 0;
  // AcquireNextFrame with `timeoutMs`: the result code. `dxgi::kOk` only
  // with a desktop resource, which is then held.
  virtual std::uint32_t acquire(int timeoutMs) = 0;
  // Lets go of the held desktop resource (no ReleaseFrame).
  virtual void dropResource() = 0;
  // ReleaseFrame (after letting go of a resource still held).
  virtual void releaseFrame() = 0;
  // Copies the acquired frame into `out` (w × h × 4 bytes, top row first,
  // no padding) when it is 32-bit BGRA of exactly w × h.
  virtual FrameCopy copyFrame(int w, int h, std::vector<std::uint8_t>& out) = 0;
};

class DuplicationPlatform {
 public:
  virtual ~DuplicationPlatform() = default;
  // Inside a remote-desktop session, where duplication sees only the console.
  virtual bool remoteSession() = 0;
  // Called once on the worker thread before its first request; the back end
  // lives and dies on that thread. Null: duplication is unavailable.
  virtual std::unique_ptr<DesktopDuplication> createOnWorker(const DxgiTrace& trace) = 0;
};

}  // namespace omb::video

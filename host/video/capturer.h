#pragma once
// `Capturer`: grabs the whole virtual desktop into a pixel buffer on demand.
// One per host process. `Grab` is called by the active stream loop; `Size`,
// `Origin` and `CursorPosRelative` may be called from any thread. One lock
// serialises everything, and a grab holds it for the whole copy.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/video/capture_platform.h"
#include "common/clock.h"

namespace omb::video {

class Capturer {
 public:
  // Takes ownership of the platform operations.
  Capturer(std::unique_ptr<CapturePlatform> platform, Clock& clock = systemClock());
  ~Capturer();
  Capturer(const Capturer&) = delete;
  Capturer& operator=(const Capturer&) = delete;

  // The picture of the desktop, valid until the next grab; none on failure.
  // When the platform knows the screen did not change since the last copy,
  // no copy is made and the frame is marked `unchanged`.
  std::optional<Frame> Grab();
  // Captured width and height.
  std::pair<int, int> Size();
  // Top-left of the captured rectangle (may be negative) and its size.
  DesktopRect Origin();
  // Cursor relative to the captured rectangle's top-left; none when unknown.
  std::optional<Point> CursorPosRelative();
  bool inputDesktopReachable();

  // Held by a stream loop from its grab until it is done with the frame.
  // Stream generations overlap briefly; without this a second loop could
  // rebuild or overwrite the surface while the first still reads it.
  std::unique_lock<std::mutex> lockFrames() { return std::unique_lock<std::mutex>(framesMu_); }

  // The platform's name for its screen copy, for log lines.
  const char* copyName() const { return plat_->copyName(); }

  // Builds the surface; used by `NewCapturer`. Caller holds no lock.
  std::optional<std::string> resetNow();

 private:
  std::optional<std::string> reset();  // holds mu_
  void free();                         // holds mu_
  void syncSizeLocked();
  DesktopRect desktopRect();
  std::optional<Frame> grabCopy();

  std::mutex mu_;
  std::mutex framesMu_;  // taken before mu_, never inside it
  std::unique_ptr<CapturePlatform> plat_;
  Clock* clock_;
  int x_ = 0, y_ = 0, w_ = 0, h_ = 0;
  const std::uint8_t* pix_ = nullptr;
  std::int64_t lastSync_ = 0;  // 0: never
  bool copied_ = false;        // the surface holds a successful copy
  std::uint64_t serial_ = 0;   // copies made, for `Frame::serial`
};

// Creates the capturer over the platform's operations and builds its
// surface. On error the text is the one to log after "采集初始化失败: ".
struct NewCapturerResult {
  std::unique_ptr<Capturer> cap;
  std::string error;
};
NewCapturerResult NewCapturer(std::unique_ptr<CapturePlatform> platform, Clock& clock = systemClock());

}  // namespace omb::video

#pragma once
// DXGI desktop duplication on its own worker thread, asked first on every
// grab: a frame when the worker has one, else nothing and the grab falls
// back to the GDI copy. Cool-downs keep a broken or stuck duplication from
// slowing every grab down.
//
// Threads: `grab` may be called from any thread; the worker serves one
// request at a time. A frame is the worker's buffer, valid until the next
// grab. One per process (the Windows capture platform owns it).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "host/video/capture_platform.h"
#include "host/video/dxgi_duplication.h"

namespace omb::video {

struct DxgiSettings {
  std::string zpDxgi;  // ZP_DXGI: "0" off, "1" on even in a remote session
  bool debug = false;  // ZP_DXGI_DEBUG is exactly "1"
  std::int64_t queueWaitMs = 250;
  std::int64_t replyWaitMs = 2000;
  // ZP_DXGI and ZP_DXGI_DEBUG of this process.
  static DxgiSettings fromEnvironment();
};

class DxgiCapture {
 public:
  static constexpr std::int64_t kStuckCoolMs = 30'000;
  // `platform` and `clock` must outlive this object and its worker.
  DxgiCapture(DuplicationPlatform& platform, Clock& clock, DxgiSettings settings);
  // Stops the worker; one stuck in the back end is left to end on its own.
  ~DxgiCapture();
  DxgiCapture(const DxgiCapture&) = delete;
  DxgiCapture& operator=(const DxgiCapture&) = delete;

  // The desktop rectangle (x, y, w, h) from the duplication, or nothing.
  std::optional<Frame> grab(int x, int y, int w, int h);

  // Whether DXGI is resting now (tests, logs).
  bool cooling() const;

 private:
  struct Shared;
  void startWorker();

  DuplicationPlatform& platform_;
  DxgiSettings settings_;
  std::shared_ptr<Shared> sh_;
};

}  // namespace omb::video

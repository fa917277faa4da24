#pragma once
// The duplication side of DXGI capture: what the worker thread does with one
// request. Owned and called by that thread alone (tests call it directly).
#include <atomic>
#include <cstdint>
#include <vector>

#include "common/clock.h"
#include "host/video/capture_platform.h"
#include "host/video/dxgi_duplication.h"

namespace omb::video {

// Until when DXGI is not tried; shared by the grabbing threads and the worker.
class DxgiCooldown {
 public:
  static constexpr std::int64_t kForever = INT64_MAX;
  explicit DxgiCooldown(Clock& clock) : clock_(clock) {}
  bool cooling() const { return clock_.monoMs() < until_.load(); }
  void coolFor(std::int64_t ms) { until_.store(clock_.monoMs() + ms); }
  void coolForever() { until_.store(kForever); }
  std::int64_t until() const { return until_.load(); }

 private:
  Clock& clock_;
  std::atomic<std::int64_t> until_{0};
};

// The answer to one request: a frame of the worker, or nothing.
struct DxgiReply {
  const std::uint8_t* pix = nullptr;
  int w = 0, h = 0;
  std::uint64_t serial = 0;
  bool ok = false;
};

class DxgiWorker {
 public:
  static constexpr int kInitFailLimit = 10;
  static constexpr std::int64_t kInitCoolMs = 60'000;
  // `dup` may be null (no duplication on this system): every request then
  // counts as a failed initialisation.
  DxgiWorker(DesktopDuplication* dup, DxgiCooldown& cool, Clock& clock, const DxgiTrace& trace);
  DxgiWorker(const DxgiWorker&) = delete;
  DxgiWorker& operator=(const DxgiWorker&) = delete;

  DxgiReply handle(int x, int y, int w, int h);

  bool releaseVerified() const { return releaseVerified_; }
  int initFails() const { return initFails_; }

 private:
  bool init(int x, int y, int w, int h);
  bool probeReleaseSlot();
  DxgiReply cached() const;
  DxgiReply none() const { return {}; }

  DesktopDuplication* dup_;
  DxgiCooldown& cool_;
  Clock& clock_;
  const DxgiTrace& trace_;
  std::vector<std::uint8_t> frame_;
  int frameW_ = 0, frameH_ = 0;
  int lastW_ = 0, lastH_ = 0;
  int initFails_ = 0;
  bool hadFrame_ = false;
  int warmups_ = 0;
  std::int64_t errLogAt_ = 0;  // 0: never
  bool releaseVerified_ = false;
  std::uint64_t copies_ = 0;
};

// Serial numbers of duplication frames: apart from those of GDI copies.
constexpr std::uint64_t kDxgiSerialBit = std::uint64_t(1) << 63;

}  // namespace omb::video

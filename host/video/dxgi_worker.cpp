/*
 * Answers one screen request at a time from a desktop duplication. `handle` opens one when none is
 * open, acquires a frame, copies it and replies through `cached`, which also serves the previous
 * copy when the screen is still or the duplication was just lost. A duplication closed here is
 * reopened by the next request.
 */
#include "host/video/dxgi_worker.h"

#include "common/log.h"
#include "host/video/dxgi_text.h"

namespace omb::video {

DxgiWorker::DxgiWorker(DesktopDuplication* dup, DxgiCooldown& cool, Clock& clock, const DxgiTrace& trace)
    : dup_(dup), cool_(cool), clock_(clock), trace_(trace) {}

DxgiReply DxgiWorker::cached() const {
  // A still screen keeps showing the last copy.
  if (!hadFrame_ || frame_.empty()) return none();
  // The serial moves only with a new copy, so repeated answers with the same picture carry the
  // same number.
  return {frame_.data(), frameW_, frameH_, kDxgiSerialBit | copies_, true};
}

bool DxgiWorker::init(int x, int y, int w, int h) {
  frame_.clear();
  frame_.shrink_to_fit();
  frameW_ = frameH_ = 0;
  hadFrame_ = false;
  warmups_ = 0;
  if (!dup_) return false;
  if (!dup_->open(DesktopRect{x, y, w, h}, [this] { return probeReleaseSlot(); })) return false;
  lastW_ = w;
  lastH_ = h;
  return true;
}

// Acquires, releases and acquires again: a second frame or a timeout shows that the first was let
// go, any other code refuses the duplication. Once proven, later duplications skip the test.
bool DxgiWorker::probeReleaseSlot() {
  using namespace dxgi;
  if (releaseVerified_) {
    if (dup_->acquire(60) == kOk) {
      dup_->dropResource();
      dup_->releaseFrame();
    }
    return true;
  }
  std::uint32_t first = dup_->acquire(150);
  dup_->dropResource();
  if (first != kOk) return true;  // nothing to verify with; tried again on the next duplication
  dup_->releaseFrame();
  std::uint32_t second = dup_->acquire(150);
  dup_->dropResource();
  if (second != kOk && second != kWaitTimeout) {
    trace_("ReleaseFrame 槽位 {} 不对（再取帧 hr=0x{:08X}）", kReleaseSlot, second);
    return false;
  }
  releaseVerified_ = true;
  trace_("ReleaseFrame 槽位 = {}", kReleaseSlot);
  if (second == kOk) dup_->releaseFrame();
  return true;
}

DxgiReply DxgiWorker::handle(int x, int y, int w, int h) {
  using namespace dxgi;
  if (dup_ && dup_->isOpen() && (w != lastW_ || h != lastH_)) dup_->closeDuplication();
  if (!dup_ || !dup_->isOpen()) {
    if (!init(x, y, w, h)) {
      // The tenth failure in a row starts the 60 s rest, logged as 1m0s; the count then restarts,
      // so another rest takes ten more.
      if (++initFails_ >= kInitFailLimit) {
        cool_.coolFor(kInitCoolMs);
        logf("DXGI 抓屏初始化连续失败 {} 次，先退回 BitBlt，{} 后再试（{}x{}@{},{}）", kInitFailLimit,
             compactDuration(kInitCoolMs), w, h, x, y);
        initFails_ = 0;
      }
      return none();
    }
    initFails_ = 0;
  }

  int timeout = 0;
  // Before the first copy, up to three requests wait 120 ms for a frame; later ones poll without
  // waiting.
  if (!hadFrame_ && warmups_ < 3) {
    ++warmups_;
    timeout = 120;
  }
  std::uint32_t hr = dup_->acquire(timeout);
  if (hr == kOk) {
    switch (dup_->copyFrame(w, h, frame_)) {
      case FrameCopy::noTexture:
      case FrameCopy::mapFailed:
        dup_->releaseFrame();
        return cached();
      // Closed here, so the next request opens anew and `init` clears the buffer; the two cases
      // above keep the duplication.
      case FrameCopy::wrongFrame:
      case FrameCopy::noStaging:
        dup_->releaseFrame();
        dup_->closeDuplication();
        return none();
      case FrameCopy::copied:
        break;
    }
    dup_->releaseFrame();
    lastW_ = frameW_ = w;
    lastH_ = frameH_ = h;
    initFails_ = 0;
    if (!hadFrame_) {
      logf("抓屏加速：DXGI Desktop Duplication 已启用（{}x{}，ReleaseFrame 槽位 {}）", w, h, kReleaseSlot);
    }
    hadFrame_ = true;
    warmups_ = 0;
    ++copies_;
    return cached();
  }
  if (hr == kNotCurrentlyAvailable || hr == kAccessLost) {
    dup_->closeDuplication();
    return cached();
  }
  if (hr == kWaitTimeout) return cached();
  std::int64_t now = clock_.monoMs();
  if (errLogAt_ == 0 || now - errLogAt_ > 5000) {
    errLogAt_ = now;
    logf("DXGI AcquireNextFrame 失败 hr=0x{:08X}，重建 duplication", hr);
  }
  dup_->closeDuplication();
  return cached();
}

}  // namespace omb::video

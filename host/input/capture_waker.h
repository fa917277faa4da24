#pragma once
// The capture loop's wake-up, as the input part sees it: viewer input that
// changes the picture wakes the loop early.
namespace omb::host {

class CaptureWaker {
 public:
  virtual ~CaptureWaker() = default;
  // Never waits; wakes at most one pending sleep.
  virtual void wake() = 0;
};

}  // namespace omb::host

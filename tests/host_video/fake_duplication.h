#pragma once
// A scripted desktop duplication: one output at `output`, acquisition
// results taken from a script (a still screen once it runs out), frames
// filled with a counter so each copy is told apart. Records what it was asked.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host/video/dxgi_duplication.h"

namespace omb::video::test {

// Holds the worker inside `acquire` until released (a stuck driver).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false, inside = false, open = false;
  void pass() {
    std::unique_lock lk(mu);
    if (!armed) return;
    inside = true;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  void waitInside() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return inside; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

class FakeDuplication final : public DesktopDuplication {
 public:
  DesktopRect output{0, 0, 1280, 800};
  std::deque<std::uint32_t> acquires;  // results to come; then kWaitTimeout
  std::deque<FrameCopy> copies;        // results to come; then copied
  std::vector<std::string> calls;
  int opened = 0, fill = 0;
  bool refuseOpen = false;
  Gate gate;

  bool open(const DesktopRect& want, const std::function<bool()>& accept) override {
    calls.push_back("open");
    dup_ = false;
    if (refuseOpen || !(want == output)) return false;
    dup_ = true;
    if (!accept()) {
      dup_ = false;
      calls.push_back("refused");
      return false;
    }
    ++opened;
    return true;
  }
  bool isOpen() const override { return dup_; }
  void closeDuplication() override {
    calls.push_back("close");
    dup_ = false;
  }
  std::uint32_t acquire(int timeoutMs) override {
    gate.pass();
    calls.push_back(fmt::format("acquire({})", timeoutMs));
    std::uint32_t r = dxgi::kWaitTimeout;
    if (!acquires.empty()) {
      r = acquires.front();
      acquires.pop_front();
    }
    held_ = r == dxgi::kOk;
    return r;
  }
  void dropResource() override { held_ = false; }
  void releaseFrame() override {
    calls.push_back("release");
    held_ = false;
  }
  FrameCopy copyFrame(int w, int h, std::vector<std::uint8_t>& out) override {
    FrameCopy c = FrameCopy::copied;
    if (!copies.empty()) {
      c = copies.front();
      copies.pop_front();
    }
    if (c != FrameCopy::copied) return c;
    out.assign(std::size_t(w) * std::size_t(h) * 4, std::uint8_t(++fill));
    return c;
  }
  // Forget what was asked so far.
  void clear() { calls.clear(); }

 private:
  bool dup_ = false;
  bool held_ = false;
};

// Hands the worker one FakeDuplication that the test keeps looking at.
class FakeDuplicationPlatform final : public DuplicationPlatform {
 public:
  FakeDuplicationPlatform() : owned_(std::make_unique<FakeDuplication>()), dup(owned_.get()) {}
  bool remote = false;
  int created = 0;
  bool remoteSession() override { return remote; }
  std::unique_ptr<DesktopDuplication> createOnWorker(const DxgiTrace&) override {
    ++created;
    return std::move(owned_);
  }

 private:
  std::unique_ptr<FakeDuplication> owned_;

 public:
  FakeDuplication* dup;
};

}  // namespace omb::video::test

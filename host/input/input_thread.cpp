/*
 * Runs queued actions one at a time from a fixed ring, on a worker thread or, through runInPlace,
 * on the calling thread. mu_ guards the ring and the start and stop flags and is not held while an
 * action runs. execMu_ is taken before popping and kept through the action, so both paths share
 * one order; where both are needed, execMu_ comes first.
 */
#include "host/input/input_thread.h"

#include <exception>

#include "common/log.h"

namespace omb::host {
namespace {
thread_local const InputThread* tlsCurrent = nullptr;
thread_local const InputThread* tlsInPlace = nullptr;
}

InputThread::InputThread(std::function<void()> beforeEach, std::function<void()> onStart)
    : beforeEach_(std::move(beforeEach)), onStart_(std::move(onStart)), ring_(kCapacity) {}

InputThread::~InputThread() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void InputThread::start() {
  std::lock_guard lk(mu_);
  if (started_ || stop_) return;
  started_ = true;
  thread_ = std::thread([this] { loop(); });
}

bool InputThread::running() const {
  std::lock_guard lk(mu_);
  return started_ && !stop_;
}

bool InputThread::onThread() const { return tlsCurrent == this || tlsInPlace == this; }

// The action is moved from only when the result is Queued; on Full or NotRunning the caller still
// holds it and can run it itself.
InputThread::Push InputThread::tryPush(Action& action) {
  {
    std::lock_guard lk(mu_);
    if (!started_ || stop_) return Push::NotRunning;
    if (count_ == kCapacity) return Push::Full;
    // The tail wraps: with head_ 510 and count_ 3 the slot is 513 % 512 = 1.
    ring_[(head_ + count_) % kCapacity] = std::move(action);
    ++count_;
  }
  cv_.notify_one();
  return Push::Queued;
}

std::size_t InputThread::pending() const {
  std::lock_guard lk(mu_);
  return count_;
}

void InputThread::runGuarded(const Action& a) {
  if (!a) return;
  try {
    a();
  } catch (const std::exception& e) {
    logf("输入线程动作异常：{}", e.what());
  } catch (...) {
    logLine("输入线程动作异常");
  }
}

bool InputThread::popOne(Action& out) {
  std::lock_guard lk(mu_);
  if (count_ == 0) return false;
  out = std::move(ring_[head_]);
  ring_[head_] = nullptr;
  head_ = (head_ + 1) % kCapacity;
  --count_;
  return true;
}

void InputThread::runInPlace(const Action& action) {
  // execMu_ is not recursive, so an action must not call this again on the same object; onThread()
  // tells it that it is already inside.
  std::lock_guard ex(execMu_);
  const InputThread* saved = tlsInPlace;
  tlsInPlace = this;
  Action a;
  while (popOne(a)) {
    runGuarded(beforeEach_);
    runGuarded(a);
    a = nullptr;
  }
  runGuarded(action);
  tlsInPlace = saved;
}

void InputThread::loop() {
  tlsCurrent = this;
  runGuarded(onStart_);
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return count_ > 0 || stop_; });
      if (count_ == 0) break;  // stopping and drained
    }
    std::lock_guard ex(execMu_);
    Action a;
    if (!popOne(a)) continue;  // a caller ran the backlog in place
    runGuarded(beforeEach_);
    runGuarded(a);
  }
  tlsCurrent = nullptr;
}

}  // namespace omb::host

#include "common/rtc/event_loop.h"

#include <chrono>
#include <exception>

#include "common/log.h"

namespace omb::rtc {

EventLoop& EventLoop::instance() {
  static EventLoop loop;
  return loop;
}

EventLoop::EventLoop() {
  th_ = std::thread([this] { run(); });
  tid_ = th_.get_id();
}

EventLoop::~EventLoop() {
  {
    std::lock_guard<std::mutex> l(m_);
    stop_ = true;
  }
  ready_.notify_all();
  space_.notify_all();
  if (th_.joinable()) th_.join();
}

void EventLoop::post(std::function<void()> fn, std::size_t bytes,
                     const std::atomic<bool>* abandon) {
  std::unique_lock<std::mutex> l(m_);
  // The loop thread itself never waits: it is the one that makes room.
  while (!stop_ && bytes_ > 0 && bytes_ + bytes > kMaxQueuedBytes && !onLoopThread()) {
    if (abandon && abandon->load()) return;
    space_.wait_for(l, std::chrono::milliseconds(50));
  }
  if (stop_) return;
  q_.push_back(Item{std::move(fn), bytes});
  bytes_ += bytes;
  l.unlock();
  ready_.notify_one();
}

void EventLoop::run() {
  std::unique_lock<std::mutex> l(m_);
  for (;;) {
    ready_.wait(l, [this] { return stop_ || !q_.empty(); });
    if (stop_) break;
    Item it = std::move(q_.front());
    q_.pop_front();
    l.unlock();
    try {
      it.fn();
    } catch (const std::exception& e) {
      logf("rtc: 回调异常: {}", e.what());
    } catch (...) {
      logLine("rtc: 回调异常");
    }
    it.fn = nullptr;  // drop captured state outside the lock
    l.lock();
    bytes_ -= it.bytes;
    space_.notify_all();
  }
  std::deque<Item> rest;
  rest.swap(q_);
  l.unlock();
  rest.clear();
}

}  // namespace omb::rtc

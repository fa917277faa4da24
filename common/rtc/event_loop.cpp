#include "common/rtc/event_loop.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "common/log.h"

namespace omb::rtc {

namespace {
constexpr std::size_t kMaxQueuedBytes = 64u << 20;
}

struct EventLoop::State {
  struct Item {
    std::function<void()> fn;
    std::size_t bytes = 0;
  };
  std::mutex m;
  std::condition_variable ready, space;
  std::deque<Item> q;
  std::size_t bytes = 0;
  bool stop = false;
};

EventLoop::EventLoop() : s_(std::make_shared<State>()) {
  th_ = std::thread([s = s_] { run(s); });
  tid_ = th_.get_id();
}

EventLoop::~EventLoop() {
  {
    std::lock_guard<std::mutex> l(s_->m);
    s_->stop = true;
  }
  s_->ready.notify_all();
  s_->space.notify_all();
  if (!th_.joinable()) return;
  // Destroyed by a callback's captured state: the thread finishes that
  // callback on its own (it holds the state) and then ends.
  if (onLoopThread()) {
    th_.detach();
  } else {
    th_.join();
  }
}

void EventLoop::post(std::function<void()> fn, std::size_t bytes,
                     const std::atomic<bool>* abandon) {
  State& s = *s_;
  std::unique_lock<std::mutex> l(s.m);
  // The loop thread itself never waits: it is the one that makes room.
  while (!s.stop && s.bytes > 0 && s.bytes + bytes > kMaxQueuedBytes && !onLoopThread()) {
    if (abandon && abandon->load()) return;
    s.space.wait_for(l, std::chrono::milliseconds(50));
  }
  if (s.stop) return;
  s.q.push_back(State::Item{std::move(fn), bytes});
  s.bytes += bytes;
  l.unlock();
  s.ready.notify_one();
}

void EventLoop::run(const std::shared_ptr<State>& sp) {
  State& s = *sp;
  std::unique_lock<std::mutex> l(s.m);
  for (;;) {
    s.ready.wait(l, [&s] { return s.stop || !s.q.empty(); });
    if (s.stop) break;
    State::Item it = std::move(s.q.front());
    s.q.pop_front();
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
    s.bytes -= it.bytes;
    s.space.notify_all();
  }
  std::deque<State::Item> rest;
  rest.swap(s.q);
  l.unlock();
  rest.clear();
}

}  // namespace omb::rtc

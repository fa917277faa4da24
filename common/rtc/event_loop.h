#pragma once
// The wrapper's own event thread: every callback of every connection runs
// here, in the order the stack reported it, so user code never runs on (or
// blocks) a GStreamer thread. Private to the module.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace omb::rtc {

class EventLoop {
 public:
  static EventLoop& instance();
  ~EventLoop();

  // Queues `fn`. `bytes` counts message payload toward a bound; past it the
  // posting (GStreamer) thread waits, which backs the reliable channel up to
  // the sender, unless `abandon` becomes true (its connection is closing).
  void post(std::function<void()> fn, std::size_t bytes = 0,
            const std::atomic<bool>* abandon = nullptr);
  bool onLoopThread() const { return std::this_thread::get_id() == tid_; }

 private:
  EventLoop();
  void run();

  struct Item {
    std::function<void()> fn;
    std::size_t bytes = 0;
  };
  static constexpr std::size_t kMaxQueuedBytes = 64u << 20;
  std::mutex m_;
  std::condition_variable ready_, space_;
  std::deque<Item> q_;
  std::size_t bytes_ = 0;
  bool stop_ = false;
  std::thread th_;
  std::thread::id tid_;
};

}  // namespace omb::rtc

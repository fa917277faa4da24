#pragma once
// The thread that runs every callback of the connections given it, in the
// order the stack reported them, so user code never runs on (or blocks) a
// GStreamer thread. A program makes one in main and hands it to each
// PeerConfig; connections keep it alive while they exist.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

namespace omb::rtc {

class EventLoop {
 public:
  EventLoop();
  // Stops the thread; queued callbacks are dropped. Safe to run on the
  // loop's own thread (the last connection may let go of it there).
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Queues `fn`. `bytes` counts message payload toward a bound; past it the
  // posting (GStreamer) thread waits, which backs the reliable channel up to
  // the sender, unless `abandon` becomes true (its connection is closing).
  void post(std::function<void()> fn, std::size_t bytes = 0,
            const std::atomic<bool>* abandon = nullptr);
  bool onLoopThread() const { return std::this_thread::get_id() == tid_; }

 private:
  struct State;
  static void run(const std::shared_ptr<State>& s);

  std::shared_ptr<State> s_;  // shared with the thread, which may outlive *this
  std::thread th_;
  std::thread::id tid_;
};

}  // namespace omb::rtc

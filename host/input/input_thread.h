#pragma once
// The one thread that performs injections, in the order they were queued.
// Bounded: when the queue is full the caller injects in place instead, after
// running the backlog itself so that nothing overtakes (a key-up must never
// land before its key-down).
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace omb::host {

class InputThread {
 public:
  static constexpr std::size_t kCapacity = 512;
  using Action = std::function<void()>;

  // `beforeEach` runs on the thread before every action (desktop check);
  // `onStart` runs once on the thread when it begins.
  InputThread(std::function<void()> beforeEach, std::function<void()> onStart);
  // Runs what is still queued (key-ups must not be lost), then joins.
  ~InputThread();
  InputThread(const InputThread&) = delete;
  InputThread& operator=(const InputThread&) = delete;

  // Starts the thread once; later calls do nothing.
  void start();
  bool running() const;
  // True on the input thread itself, and while a caller runs actions in place.
  bool onThread() const;

  enum class Push { Queued, Full, NotRunning };
  // Never waits.
  Push tryPush(Action& action);

  // Runs, on the calling thread, whatever action is in flight to its end,
  // then the queued backlog in order, then `action`.
  void runInPlace(const Action& action);

  // Number of queued actions not yet taken (tests, benchmarks).
  std::size_t pending() const;

 private:
  void loop();
  bool popOne(Action& out);
  void runGuarded(const Action& a);

  std::function<void()> beforeEach_;
  std::function<void()> onStart_;
  std::mutex execMu_;  // held while an action runs
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Action> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool started_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace omb::host

#pragma once
// A signal that is closed once and never reopened: the stop signal of a task
// or stream generation, and the "done" signal of a loop. Shared between the
// owner that closes it and the tasks that wait on it.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace omb {

class StopSignal {
 public:
  void close();
  bool closed() const;
  // Waits up to `d`; true when the signal was closed.
  bool waitFor(std::chrono::milliseconds d) const;
  void wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

using Signal = std::shared_ptr<StopSignal>;
inline Signal makeSignal() { return std::make_shared<StopSignal>(); }

}  // namespace omb

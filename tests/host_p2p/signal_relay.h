#pragma once
// Stands in for the server and the host's dispatcher in stack tests: one task
// that carries signaling in order between the viewers and the host's lanes.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace omb::test {

struct SignalRelay {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> q;
  bool stop = false;
  std::thread th{[this] { run(); }};

  ~SignalRelay() {
    {
      std::lock_guard<std::mutex> l(mu);
      stop = true;
    }
    cv.notify_all();
    th.join();
  }
  void post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> l(mu);
      q.push_back(std::move(fn));
    }
    cv.notify_all();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> l(mu);
    for (;;) {
      cv.wait(l, [this] { return stop || !q.empty(); });
      if (stop) return;
      auto fn = std::move(q.front());
      q.pop_front();
      l.unlock();
      fn();
      l.lock();
    }
  }
};

}  // namespace omb::test

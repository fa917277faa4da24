#pragma once
// Waits for an event that has no notification of its own (a log line, a
// counter in another thread) by checking `pred` until `limit` passes.
#include <chrono>
#include <thread>

namespace omb::test {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace omb::test

/*
 * Reads the system clock for wall time and the steady clock for intervals, and sleeps either on
 * the thread itself or on a stop signal that can cut the wait short. Callers of systemClock share
 * one object.
 */
#include "common/clock.h"

#include <chrono>
#include <thread>

namespace omb {
namespace {

class SystemClock final : public Clock {
 public:
  std::int64_t nowMs() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  std::int64_t monoMs() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  bool sleepFor(std::int64_t ms, const StopSignal* stop) override {
    if (ms < 0) ms = 0;
    // The answer of waitFor is inverted, since sleepFor reports true for a wait that ran its full
    // length.
    if (stop) return !stop->waitFor(std::chrono::milliseconds(ms));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
  }
  std::int64_t nowNs() override {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  }
  std::int64_t monoNs() override {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
  }
  void sleepNs(std::int64_t ns) override {
    if (ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
  }
};

}  // namespace

// C++ runs this initialisation once, even when several threads race to the first call.
Clock& systemClock() {
  static SystemClock c;
  return c;
}

}  // namespace omb

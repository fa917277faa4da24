#pragma once
// Wall time and waiting, behind one seam so that reconnect delays, locks and
// pause durations can be tested without sleeping.
#include <cstdint>

#include "common/stop_signal.h"

namespace omb::host {

class Clock {
 public:
  virtual ~Clock() = default;
  // Unix milliseconds.
  virtual std::int64_t nowMs() = 0;
  // Waits `ms` or until `stop` (may be null) is closed; false when stopped.
  virtual bool sleepFor(std::int64_t ms, const StopSignal* stop) = 0;
};

// The real clock; lives for the whole process.
Clock& systemClock();

}  // namespace omb::host

#pragma once
// Time, behind one seam so that reconnect delays, locks, pauses and pacing are
// tested without sleeping. Two readings: `nowMs`, Unix milliseconds for
// timestamps that travel (messages, logs, configuration); `monoMs`, a
// monotonic count for intervals and deadlines, which never jumps when the
// wall clock is set. The nanosecond forms serve pacing, where waits of a
// few microseconds add up.
#include <cstdint>

#include "common/stop_signal.h"

namespace omb {

class Clock {
 public:
  virtual ~Clock() = default;
  // Unix milliseconds.
  virtual std::int64_t nowMs() = 0;
  // Milliseconds from an arbitrary start; only differences mean anything.
  virtual std::int64_t monoMs() = 0;
  // Waits `ms` or until `stop` (may be null) is closed; false when stopped.
  virtual bool sleepFor(std::int64_t ms, const StopSignal* stop) = 0;

  // Unix and monotonic nanoseconds; by default the millisecond readings.
  virtual std::int64_t nowNs() { return nowMs() * 1'000'000; }
  virtual std::int64_t monoNs() { return monoMs() * 1'000'000; }
  // Waits `ns`; by default rounded up to whole milliseconds.
  virtual void sleepNs(std::int64_t ns) { sleepFor((ns + 999'999) / 1'000'000, nullptr); }
};

// The real clock; lives for the whole process.
Clock& systemClock();

}  // namespace omb

/*
 * Builds the real clock: steady time for intervals, which changes to the wall clock cannot move, a
 * sleep that blocks the calling thread, and system time in nanoseconds since the epoch.
 */
#include "host/files/file_clock.h"

#include <thread>

namespace omb::files {

FileClock FileClock::system() {
  return FileClock{
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); },
      .unixNanos =
          [] {
            return std::int64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
          },
  };
}

}  // namespace omb::files

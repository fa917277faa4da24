#pragma once
// The file module's deadlines and pacing are steady-clock points read from
// the program's clock, so tests move them without sleeping.
#include <chrono>

#include "common/clock.h"

namespace omb::files {

using SteadyTime = std::chrono::steady_clock::time_point;

inline SteadyTime steadyNow(Clock& clock) { return SteadyTime(std::chrono::nanoseconds(clock.monoNs())); }

}  // namespace omb::files

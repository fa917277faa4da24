#pragma once
// Durations in log lines read like "69ms", "1.234s", "12s", "1m0.5s".
#include <chrono>
#include <string>

namespace omb::files {

std::string durationText(std::chrono::milliseconds d);

}  // namespace omb::files

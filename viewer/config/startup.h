#pragma once
// Process start-up pieces that need no window: data folder, log file and
// the start line.
#include <filesystem>

namespace omb::viewer {

// Creates the data folder, then sends the log ("[viewer] " lines) to
// "viewer.log" inside it, appending. When the file cannot be opened the log
// stays on standard error and no start line is written. True when the file
// is in use.
bool startLog(const std::filesystem::path& dataDir);

}  // namespace omb::viewer

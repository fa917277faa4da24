#pragma once
// Finding an outside program the way a shell would.
#include <string>
#include <string_view>

namespace omb {

// The first "<dir>/<name>" along `searchPath` (":"-separated, empty entries
// skipped) that is a regular file this process may execute; empty when none.
std::string findProgramIn(std::string_view name, std::string_view searchPath);

// findProgramIn along $PATH; empty when PATH is unset.
std::string findProgram(std::string_view name);

// `base` as an executable's file name on this platform ("ffmpeg" or
// "ffmpeg.exe").
std::string exeFileName(std::string_view base);

}  // namespace omb

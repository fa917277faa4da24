#pragma once
// The one log of every program: "[prog] YYYY/MM/DD HH:MM:SS message", no levels.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace omb {

struct LogOptions {
  std::string prefix{};       // "relay", "host", "viewer"
  std::string filePath{};     // empty: no file
  bool toStderr = true;
  std::size_t ringLines = 500;  // recent lines kept in memory (the host's panel)
};

// Replaces the sinks; safe to call again (tests do).
void logInit(const LogOptions& opts);
void logLine(std::string_view msg);

template <class... A>
void logf(fmt::format_string<A...> f, A&&... args) {
  logLine(fmt::format(f, std::forward<A>(args)...));
}

// Most recent formatted lines, oldest first.
std::vector<std::string> logRecent();
void logClearRecent();
// True when a recent line's message part contains `needle`.
bool logContains(std::string_view needle);

}  // namespace omb

#include "common/unique_path.h"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

namespace omb {

namespace {

// Only "does not exist" is free; the link itself is looked at, so that a
// dangling link is taken too.
bool isFree(const std::string& path) {
  std::error_code ec;
  (void)std::filesystem::symlink_status(path, ec);
  return ec == std::errc::no_such_file_or_directory;
}

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

std::string uniquePath(const std::string& folder, const std::string& name, long long unixNanos,
                       FolderMode mode) {
  if (mode == FolderMode::create) {
    // A failure shows up as the file failing to open.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
  }
  std::string first = join(folder, name);
  if (isFree(first)) return first;
  std::string stem = name, ext;
  auto sep = name.find_last_of("/\\");
  auto dot = name.rfind('.');
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 1; n <= 999; ++n) {
    std::string candidate = join(folder, fmt::format("{}({}){}", stem, n, ext));
    if (isFree(candidate)) return candidate;
  }
  if (unixNanos <= 0)
    unixNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  return join(folder, fmt::format("{}-{}", unixNanos, name));
}

}  // namespace omb

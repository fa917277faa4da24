#pragma once
// Local names for downloads and the small text helpers of the file panel.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/unique_path.h"

namespace omb::viewer::files {

// The download folder is created first (with parents) when missing.
inline std::string uniquePath(const std::string& folder, const std::string& name,
                              long long unixNanos = 0) {
  return omb::uniquePath(folder, name, unixNanos, FolderMode::create);
}

// "1023 B", "1 KB", "1.0 MB", "2.5 GB".
std::string humanSize(std::int64_t n);

// <home>/Downloads/翎澈下载 when Downloads exists, else <home>/Desktop/翎澈下载.
std::string downloadDir(const std::string& home);
// downloadDir of the user's home folder.
std::string downloadDir();

// Last element of a host path, "/" and "\" both separators; never empty,
// "." or ".." (those give "file.bin").
std::string remoteBaseName(std::string_view name);

// Joins a folder shown by the host with a name from its listing, in the
// host's own style ("\" for drive paths, "/" otherwise); an empty folder
// (the root list) gives the name alone.
std::string joinRemote(std::string_view folder, std::string_view name);

}  // namespace omb::viewer::files

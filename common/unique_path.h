#pragma once
// A free name for a file arriving in a folder.
#include <string>

namespace omb {

enum class FolderMode {
  existing,  // the folder is used as it is
  create,    // the folder is created first, with its parents
};

// folder/name when free, else stem(n)ext for n = 1..999, else
// "<unix nanos>-name". The extension starts at the last "." after any "/" or
// "\" of the name. Anything that exists (a dangling link too) or cannot be
// examined counts as taken. `unixNanos` <= 0 reads the wall clock.
std::string uniquePath(const std::string& folder, const std::string& name, long long unixNanos = 0,
                       FolderMode mode = FolderMode::existing);

}  // namespace omb

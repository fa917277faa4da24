#pragma once
// The update's files on disk: the machine-wide lock that lets one host of the
// machine install at a time, and the download folder's old packages.
#include <cstdint>
#include <string>

#include <functional>

namespace omb::update {

// "%ProgramData%/Zephrane/update.lock"; without ProgramData a folder every
// user of the machine reaches: "/var/tmp/Zephrane/update.lock".
std::string updateLockPath(const std::function<std::string(const char*)>& env);

// Creates the lock ("pid=%d at=%s\n") unless a lock younger than 10 minutes
// exists; an older one is stale and removed first. False when it exists or
// cannot be made.
bool acquireUpdateLock(const std::string& lockPath);
void releaseUpdateLock(const std::string& lockPath);

struct Cleaned {
  int files = 0;
  std::int64_t bytes = 0;
};
// Removes regular files older than 2 hours from `dir` whose names do not
// begin with "v" + `version` + "-", unless the lock is younger than 30
// minutes; logs "清理历史升级包 …" when it removed any.
Cleaned cleanupUpdateDir(const std::string& dir, const std::string& lockPath, const std::string& version);

}  // namespace omb::update

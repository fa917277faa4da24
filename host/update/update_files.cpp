/*
 * Manages the update lock file and clears out old downloads. The lock is the mere existence of a
 * file, judged by its modification time, so it survives the process that made it and expires by
 * age. The cleanup reads the same lock and stays away while an update may be running.
 */
#include "host/update/update_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/log.h"

namespace omb::update {
namespace fs = std::filesystem;

namespace {

// Age of a path's modification time; none when it does not exist.
std::optional<std::chrono::seconds> ageOf(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(fs::file_time_type::clock::now() - t);
}

std::string rfc3339Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string_view s = buf;
  if (s.size() < 5) return std::string(s);
  // strftime writes the offset without a colon, so "+0800" is split into "+08" and "00"; a zero
  // offset becomes "Z".
  std::string_view zone = s.substr(s.size() - 5);  // +0800 → +08:00
  if (zone == "+0000") return fmt::format("{}Z", s.substr(0, s.size() - 5));
  return fmt::format("{}{}:{}", s.substr(0, s.size() - 5), zone.substr(0, 3), zone.substr(3));
}

}  // namespace

std::string updateLockPath(const std::function<std::string(const char*)>& env) {
  std::string pd = env("ProgramData");
  fs::path base = pd.empty() ? fs::path("/var/tmp") : fs::path(pd);
  return (base / "Zephrane" / "update.lock").string();
}

bool acquireUpdateLock(const std::string& lockPath) {
  fs::path p(lockPath);
  if (auto age = ageOf(p)) {
    // A modification time in the future gives a negative age and so counts as a fresh lock.
    if (*age <= std::chrono::minutes(10)) return false;
    ::unlink(lockPath.c_str());
  }
  fs::path dir = p.parent_path();
  // mkdir succeeds only for the process that really creates the folder, so the mode is widened
  // once, by its owner. chmod is needed because mkdir's mode is cut by the umask. Any mkdir
  // failure, a missing parent or an existing folder alike, goes to create_directories.
  if (!dir.empty() && ::mkdir(dir.c_str(), 0755) == 0) {
    // Hosts of other users of the machine take the same lock; the sticky bit
    // keeps each lock removable only by whoever made it.
    if (dir.parent_path() == "/var/tmp") ::chmod(dir.c_str(), 01777);
  } else if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
  }
  // O_EXCL decides between hosts that get here together: one creates the file, the others fail.
  int fd = ::open(lockPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  std::string line = fmt::format("pid={} at={}\n", ::getpid(), rfc3339Now());
  bool ok = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
  ::close(fd);
  // A half-written lock would otherwise block updates until it expires.
  if (!ok) ::unlink(lockPath.c_str());
  return ok;
}

void releaseUpdateLock(const std::string& lockPath) { ::unlink(lockPath.c_str()); }

Cleaned cleanupUpdateDir(const std::string& dir, const std::string& lockPath, const std::string& version) {
  Cleaned c;
  // Without a lock file there is no age, and the cleanup goes ahead.
  if (auto age = ageOf(lockPath); age && *age < std::chrono::minutes(30)) return c;
  // The closing dash matters: "v1.2-" keeps the files of 1.2 but not "v1.20-a.exe".
  std::string keep = "v" + version + "-";
  std::error_code ec;
  // With ec given, a missing folder yields an empty loop instead of an exception.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::error_code fec;
    if (!e.is_regular_file(fec) || e.is_symlink(fec)) continue;
    if (e.path().filename().string().starts_with(keep)) continue;
    auto age = ageOf(e.path());
    // Recent files stay, since they may belong to a download still in progress or about to be
    // installed.
    if (!age || *age <= std::chrono::hours(2)) continue;
    auto size = e.file_size(fec);
    if (fec) size = 0;
    if (fs::remove(e.path(), fec)) {
      c.files++;
      c.bytes += std::int64_t(size);
    }
  }
  if (c.files > 0) logf("清理历史升级包 {} 个，释放 {:.1f} MB", c.files, double(c.bytes) / 1048576.0);
  return c;
}

}  // namespace omb::update

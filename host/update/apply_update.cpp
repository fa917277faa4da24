/*
 * Holds the steps of the updater process: reading its command line, waiting for the old process to
 * end and swapping the program file. The functions share no state and leave the order to their
 * caller. The swap goes through a temporary file in the target's folder, and a failure before the
 * rename leaves the target untouched.
 */
#include "host/update/apply_update.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

namespace omb::update {
namespace fs = std::filesystem;

namespace {

std::string sysError(const std::string& what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// A write may take only part of the buffer, so this loops until all n bytes are out; a signal's
// EINTR is retried. On false, errno still describes the failed write for sysError.
bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= std::size_t(w);
  }
  return true;
}

// An ended process whose parent has not collected it yet counts as gone.
bool zombie(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(in, line)) return false;
  // The process name stands in parentheses and may itself hold spaces or ')', so the state letter
  // is found from the last ')': in "12 (a) b) Z 1" it is the Z two places on.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace

std::optional<Result<ApplyRequest>> applyRequest(const std::vector<std::string>& args) {
  bool asked = false;
  ApplyRequest r;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A flag that comes last has no value and is ignored, as are unknown arguments.
    bool hasValue = i + 1 < args.size();
    if (a == "-apply-update") {
      asked = true;
    } else if (a == "-src" && hasValue) {
      r.src = args[++i];
    } else if (a == "-dst" && hasValue) {
      r.dst = args[++i];
    } else if (a == "-unit" && hasValue) {
      r.unit = args[++i];
    } else if (a == "-pid" && hasValue) {
      const std::string& v = args[++i];
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), r.pid);
      // Anything but a whole non-negative number becomes 0, which waitProcessGone takes as nothing
      // to wait for; "12x" gives 0, not 12.
      if (ec != std::errc() || p != v.data() + v.size() || r.pid < 0) r.pid = 0;
    }
  }
  if (!asked) return std::nullopt;
  if (r.src.empty() || r.dst.empty()) return Result<ApplyRequest>(Error{"升级器参数不全：需要 -src 与 -dst"});
  return Result<ApplyRequest>(std::move(r));
}

bool waitProcessGone(int pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) return true;
  auto until = std::chrono::steady_clock::now() + timeout;
  // Signal 0 only probes for the process. EPERM means it exists but belongs to another user, so it
  // still counts as running.
  while ((::kill(pid_t(pid), 0) == 0 || errno == EPERM) && !zombie(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

Result<void> replaceProgram(const std::string& src, const std::string& dst) {
  fs::path target(dst);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // Beside the target because rename cannot cross file systems.
  std::string tmp = (dir / fmt::format(".{}.new", target.filename().string())).string();
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Error{sysError("打开 " + src)};
  ::unlink(tmp.c_str());
  // With O_EXCL the open fails if the name exists again after the unlink, so the copy goes into a
  // file created here.
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (out < 0) {
    ::close(in);
    return Error{sysError("创建 " + tmp)};
  }
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (!writeAll(out, buf, std::size_t(n))) {
      ok = false;
      break;
    }
  }
  // Taken before the descriptors are closed, since close may change errno.
  std::string err = ok ? std::string() : sysError("复制到 " + tmp);
  ::close(in);
  // The umask can trim the mode given to open, so it is set again. The data is flushed before the
  // rename, or a crash could leave the new name on incomplete contents.
  if (ok && (::fchmod(out, 0755) != 0 || ::fsync(out) != 0)) {
    ok = false;
    err = sysError("写入 " + tmp);
  }
  if (::close(out) != 0 && ok) {
    ok = false;
    err = sysError("写入 " + tmp);
  }
  if (ok && ::rename(tmp.c_str(), dst.c_str()) != 0) {
    ok = false;
    err = sysError("替换 " + dst);
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return Error{err};
  }
  // The rename itself reaches the disk with the folder.
  if (int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return {};
}

}  // namespace omb::update

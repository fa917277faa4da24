// Process-level services on Linux.
#include <execinfo.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/log.h"
#include "host/platform/linux/session_linux.h"

extern char** environ;

namespace omb::host::linux_impl {
namespace fs = std::filesystem;

namespace {

// Empty when the link cannot be read, for instance because the process has ended or belongs to
// another user.
std::string readLink(const std::string& p) {
  std::error_code ec;
  auto t = fs::read_symlink(p, ec);
  return ec ? std::string() : t.string();
}

// /proc separates the entries with zero bytes, hence the delimiter and the binary mode.
std::vector<std::string> readEnviron(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> out;
  std::string item;
  while (std::getline(in, item, '\0')) out.push_back(item);
  return out;
}

std::vector<std::string> ownEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// Starts argv (searched in PATH) in a session of its own; 0 or the error number.
int spawnDetached(std::vector<std::string> argv) {
  // The pointers refer to the strings of `argv`, which is taken by value so they are writable and
  // outlive the spawn call. The list must not be empty: its first entry is the program.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // With a session of its own the child has no tie to this process's terminal or process group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // The error number is the return value here, not errno. Success says only that the program was
  // started; nobody waits for its result.
  int rc = posix_spawnp(&pid, cargv[0], nullptr, &attr, cargv.data(), environ);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// The systemd unit this process runs as; empty when started by hand.
std::string ownServiceUnit() {
  // systemd sets this variable for the processes of its units, so without it the cgroup is not
  // consulted at all.
  if (!std::getenv("INVOCATION_ID")) return {};
  std::ifstream in("/proc/self/cgroup");
  return serviceUnitOf(std::string(std::istreambuf_iterator<char>(in), {}));
}

class LinuxSystemOps final : public SystemOps {
 public:
  std::string executablePath() override { return readLink("/proc/self/exe"); }
  int processId() override { return int(::getpid()); }
  bool elevated() override { return ::geteuid() == 0; }

  bool randomBytes(std::uint8_t* out, std::size_t n) override {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until all are there. After a false return the buffer may be partly filled.
    while (n > 0) {
      ssize_t r = ::getrandom(out, n, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      out += r;
      n -= std::size_t(r);
    }
    return true;
  }

  // Kills the other processes that run this same executable under the same session key and returns
  // how many were signalled. Hosts in sessions "2" and "3" leave each other alone.
  int cleanupStaleSiblings() override {
    std::string self = executablePath();
    // `readLink` also yields an empty string for processes it cannot inspect, so an empty own path
    // would match all of those.
    if (self.empty()) return 0;
    std::string mine = sessionKeyFromEnv(ownEnviron());
    int count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      std::string name = entry.path().filename().string();
      // Only the all-digit names in /proc are processes.
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      long pid = std::strtol(name.c_str(), nullptr, 10);
      if (pid <= 0 || pid == ::getpid()) continue;
      if (readLink(entry.path().string() + "/exe") != self) continue;
      if (sessionKeyFromEnv(readEnviron(entry.path().string() + "/environ")) != mine) continue;
      if (::kill(pid_t(pid), SIGKILL) == 0) {
        logf("清理同会话残留实例 pid={}（会话 {}）", pid, mine);
        count++;
      }
    }
    return count;
  }

  // No rules are added here; the answer only says whether something may
  // drop the embedded ports, so the panel does not pretend they are open.
  bool ensureFirewallRules() override {
    std::vector<std::string> comms;
    std::error_code ec;
    // A process that ends during the scan just fails to open or read and is left out.
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      std::ifstream in(entry.path() / "comm");
      std::string name;
      if (std::getline(in, name)) comms.push_back(name);
    }
    std::ifstream conf("/etc/ufw/ufw.conf");
    // A missing ufw.conf reads as empty text, which counts as ufw not being enabled.
    std::string fw = activeFirewall(std::string(std::istreambuf_iterator<char>(conf), {}), comms);
    if (fw.empty()) {
      logLine("防火墙：本平台无需添加入站放行规则");
      return true;
    }
    logf("防火墙：{} 已启用，其他机器可能连不上内置信令（需放行 TCP 47600-47609 与 UDP 47601-47610）", fw);
    return false;
  }

  void launchRestart(const std::string& path, bool hidden) override {
    (void)spawnDetached(restartArgv(path, hidden));
  }

  Result<void> startUpdater(const std::vector<std::string>& argv) override {
    // Under a service the updater is started outside the host's unit. The error covers only
    // starting the program, not how the update goes.
    if (int rc = spawnDetached(updaterArgv(argv, ownServiceUnit())); rc != 0) return Error{std::strerror(rc)};
    return {};
  }

  // Exiting with status 0 stopped the unit without counting a failure; the
  // service manager starts it again from the replaced file.
  void restartUpdated(const std::string& path, const std::string& unit) override {
    // The service manager is preferred when there is a unit. Without one, or when systemctl itself
    // cannot be started, the host is launched directly and visibly.
    if (unit.empty() || spawnDetached({"systemctl", "--user", "start", unit}) != 0) launchRestart(path, false);
  }

  void exitProcess(int status) override {
    // `_Exit` runs no destructors or exit handlers and need not flush stdio, so the open output
    // streams are flushed first.
    std::fflush(nullptr);
    std::_Exit(status);
  }

  int liveThreads() override {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("Threads:")) return std::max(1, std::atoi(line.c_str() + 8));
    return 1;
  }

  double heapMiB() override {
    // Counts the bytes malloc has handed out and not got back, not the process's resident memory.
    // mallinfo2 has size_t fields, so large heaps do not wrap as they do in mallinfo.
    struct mallinfo2 mi = ::mallinfo2();
    return double(mi.uordblks) / (1024.0 * 1024.0);
  }

  std::string stackDump() override {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    char** syms = n > 0 ? ::backtrace_symbols(frames, n) : nullptr;
    if (!syms) return "（调用栈抓取失败）";
    std::ostringstream out;
    out << "当前线程调用栈：";
    for (int i = 0; i < n; i++) out << "\n  " << syms[i];
    // The library allocates the array and its strings as one block, so this single free releases
    // all of it.
    std::free(syms);
    return out.str();
  }

  bool isRegularFile(const std::string& path) override {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
  }

  std::string osName() override { return "Linux"; }
};

}  // namespace

std::string activeFirewall(const std::string& ufwConf, const std::vector<std::string>& processNames) {
  std::istringstream in(ufwConf);
  for (std::string line; std::getline(in, line);) {
    // Blanks and quotes go first, so `ENABLED = "yes"` matches as well. A commented-out line keeps
    // its `#` and does not. With both firewalls present ufw is the one reported.
    std::erase_if(line, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '"' || c == '\''; });
    if (line == "ENABLED=yes") return "ufw";
  }
  for (const auto& n : processNames)
    if (n == "firewalld") return "firewalld";
  return {};
}

// sh takes the first argument after the script as `$0`, which is how the path reaches exec in one
// piece, blanks included. exec replaces the shell, so no extra process stays behind.
std::vector<std::string> restartArgv(const std::string& path, bool hidden) {
  // A host started hidden (as a service) comes back hidden.
  return {"/bin/sh", "-c", hidden ? "sleep 2; exec \"$0\" -autostart -hidden" : "sleep 2; exec \"$0\" -autostart",
          path};
}

std::string serviceUnitOf(const std::string& cgroup) {
  std::istringstream in(cgroup);
  std::string unit;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("0::")) continue;
    std::string last = line.substr(line.find_last_of('/') + 1);
    if (last.ends_with(".service") && !last.starts_with("user@")) unit = last;
  }
  return unit;
}

std::vector<std::string> updaterArgv(const std::vector<std::string>& argv, const std::string& unit) {
  if (unit.empty()) return argv;
  // A transient unit of its own: stopping the host's unit must not end it.
  std::vector<std::string> out{"systemd-run", "--user", "--collect", "--quiet", "--"};
  // The "--" before this keeps systemd-run from reading the updater's options as its own. The unit
  // goes last, so {"upd", "-x"} under "h.service" ends in "upd -x -unit h.service".
  out.insert(out.end(), argv.begin(), argv.end());
  out.insert(out.end(), {"-unit", unit});
  return out;
}

std::unique_ptr<SystemOps> makeSystemOps() { return std::make_unique<LinuxSystemOps>(); }

}  // namespace omb::host::linux_impl

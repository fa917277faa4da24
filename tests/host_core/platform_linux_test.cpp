// The Linux back end: single instance, wake, logind state, restart command;
// and the real host program started twice in one session.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/code.h"
#include "host/platform/linux/session_linux.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace omb::host {
namespace {

using omb::test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  // A missing file reads as an empty string, which lets callers poll for a file that is not there
  // yet.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LinuxInstance, SecondLockFailsAndWakesTheFirst) {
  TempDir d;
  auto first = linux_impl::makeInstanceLock(d.dir().string());
  std::atomic<int> woken{0};
  std::string err;
  ASSERT_TRUE(first->acquire("7", &err));
  EXPECT_EQ(err, "");
  first->onWake([&] { woken++; });
  // Same directory and key but a separate object in the same process, so the lock has to conflict
  // between two holders inside one process too.
  auto second = linux_impl::makeInstanceLock(d.dir().string());
  EXPECT_FALSE(second->acquire("7", &err));
  EXPECT_TRUE(second->wakeRunning("7"));
  // Checked with no wait, so wakeRunning() has to return only after the first holder's callback
  // has run.
  EXPECT_EQ(woken, 1);
  // Another session is independent.
  auto other = linux_impl::makeInstanceLock(d.dir().string());
  EXPECT_TRUE(other->acquire("8", &err));
  // Nobody holds key 9, so there is nobody to wake.
  EXPECT_FALSE(second->wakeRunning("9"));
  // Released when the holder goes.
  first.reset();
  // A fresh object shows that destroying the holder is enough to free the key; no explicit release
  // is called.
  auto third = linux_impl::makeInstanceLock(d.dir().string());
  EXPECT_TRUE(third->acquire("7", &err));
  // A lock that cannot be created lets the host start, with the reason.
  auto broken = linux_impl::makeInstanceLock((d.dir() / "missing" / "dir").string());
  EXPECT_TRUE(broken->acquire("7", &err));
  EXPECT_NE(err, "");
}

TEST(LinuxSession, LogindStateFiles) {
  TempDir d;
  std::ofstream(d.dir() / "4") << "# state\nNAME=ann\nSTATE=active\nACTIVE=1\nDISPLAY=:0\n";
  std::ofstream(d.dir() / "c2") << "NAME=bob\nSTATE=online\nACTIVE=0\nTTY=tty3\n";
  std::ofstream(d.dir() / "9") << "STATE=active\nACTIVE=1\n";  // no user: left out
  auto ops = linux_impl::makeSessionOps({.logindDir = d.dir().string()});
  // ACTIVE decides the answer: 1 gives true and 0 gives false. An id without a state file gives no
  // answer, and neither does one with a path in it.
  EXPECT_EQ(ops->sessionActive("4"), true);
  EXPECT_EQ(ops->sessionActive("c2"), false);
  EXPECT_EQ(ops->sessionActive("nope"), std::nullopt);
  EXPECT_EQ(ops->sessionActive("../4"), std::nullopt);
  auto list = ops->enumerateSessions();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // Directory order is unspecified, so the list is sorted to make the indexes below reliable; "4"
  // sorts before "c2".
  std::sort(list->begin(), list->end(), [](auto& a, auto& b) { return a.sid < b.sid; });
  EXPECT_EQ((*list)[0].sid, "4");
  EXPECT_EQ((*list)[0].state, "active");
  // The name is the display when the file has one, here :0; the other session has only a terminal,
  // so it is called tty3.
  EXPECT_EQ((*list)[0].name, ":0");
  // Its file says STATE=online with ACTIVE=0, which is reported as disconnected rather than passed
  // through.
  EXPECT_EQ((*list)[1].state, "disconnected");
  EXPECT_EQ((*list)[1].name, "tty3");
  // A directory that does not exist gives no list at all, so callers can tell it from a machine
  // with no sessions.
  auto none = linux_impl::makeSessionOps({.logindDir = (d.dir() / "absent").string()});
  EXPECT_FALSE(none->enumerateSessions());

  // The session id wins over the display. Without it the display number is used, so localhost:10.0
  // gives 10 with host and screen cut off. The dots and slash of "../x" are removed, and with
  // neither variable the key is "0".
  EXPECT_EQ(linux_impl::sessionKeyFromEnv({"XDG_SESSION_ID=5", "DISPLAY=:1"}), "5");
  EXPECT_EQ(linux_impl::sessionKeyFromEnv({"DISPLAY=localhost:10.0"}), "10");
  EXPECT_EQ(linux_impl::sessionKeyFromEnv({"XDG_SESSION_ID=../x"}), "x");
  EXPECT_EQ(linux_impl::sessionKeyFromEnv({}), "0");

  ::setenv("ZEPHRANE_SESSION_ID", " 12 ", 1);
  ::setenv("ZEPHRANE_SESSION_NAME", " desk ", 1);
  // `ops` was made before the variables were set, so they must be read at each call and not once
  // at creation. The spaces around both values are trimmed.
  auto id = ops->currentSession();
  EXPECT_EQ(id.sid, "12");
  EXPECT_EQ(id.name, "desk");
  ::setenv("ZEPHRANE_SESSION_ID", "99999999999", 1);  // over 32 bits: ignored
  // The largest 32-bit value is 4294967295. What is used instead depends on the machine running
  // the test, so only the rejected value is ruled out.
  EXPECT_NE(ops->currentSession().sid, "99999999999");
  ::unsetenv("ZEPHRANE_SESSION_ID");
  ::unsetenv("ZEPHRANE_SESSION_NAME");
}

TEST(LinuxSystem, UpdaterUnderAServiceManager) {
  struct Case {
    const char* cgroup;
    const char* unit;
  } cases[] = {
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/ombervale-host.service\n", "ombervale-host.service"},
      {"0::/user.slice/user-1000.slice/session-2.scope\n", ""},
      {"0::/user.slice/user-1000.slice/user@1000.service/init.scope\n", ""},
      {"12:pids:/x.service\n0::/\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(linux_impl::serviceUnitOf(c.cgroup), c.unit) << c.cgroup;
  std::vector<std::string> argv{"/tmp/zp-updater-1-2", "-apply-update", "-src", "p", "-dst", "d"};
  // Outside a service unit the command is left exactly as it was.
  EXPECT_EQ(linux_impl::updaterArgv(argv, ""), argv);
  auto wrapped = linux_impl::updaterArgv(argv, "ombervale-host.service");
  // systemd-run starts the updater in a transient unit of its own, so stopping the host's service
  // does not take the updater down with it. The unit name is added at the end for the updater,
  // after the original arguments.
  EXPECT_EQ(wrapped, (std::vector<std::string>{"systemd-run", "--user", "--collect", "--quiet", "--",
                                               "/tmp/zp-updater-1-2", "-apply-update", "-src", "p", "-dst", "d",
                                               "-unit", "ombervale-host.service"}));
}

TEST(LinuxSystem, RestartCommandAndBasics) {
  auto argv = linux_impl::restartArgv("/opt/my apps/host \"x\"", false);
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(argv[0], "/bin/sh");
  // The shell sees the path as $0, the first argument after the script text. The script uses it in
  // double quotes, so spaces and quote marks in the path reach the program unchanged.
  EXPECT_EQ(argv[3], "/opt/my apps/host \"x\"");  // one argument, never parsed
  EXPECT_NE(argv[2].find("sleep 2"), std::string::npos);
  EXPECT_NE(argv[2].find("\"$0\" -autostart"), std::string::npos);
  EXPECT_EQ(argv[2].find("-hidden"), std::string::npos);
  auto hiddenArgv = linux_impl::restartArgv("/opt/host", true);
  EXPECT_NE(hiddenArgv[2].find("\"$0\" -autostart -hidden"), std::string::npos);
  auto sys = linux_impl::makeSystemOps();
  EXPECT_TRUE(fs::exists(sys->executablePath()));
  std::uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(sys->randomBytes(a, sizeof a));
  ASSERT_TRUE(sys->randomBytes(b, sizeof b));
  // Two honest draws of 32 bytes match with a chance of 1 in 2^256, so equal buffers mean the
  // source is not random.
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_GE(sys->liveThreads(), 1);
  EXPECT_FALSE(sys->stackDump().empty());
}

TEST(LinuxSystem, ActiveFirewallIsNamed) {
  struct Case {
    const char* ufwConf;
    std::vector<std::string> procs;
    const char* want;
  } cases[] = {
      {"", {"systemd", "bash"}, ""},
      {"# comment\nENABLED=no\nLOGLEVEL=low\n", {}, ""},
      {"ENABLED=yes\n", {}, "ufw"},
      {"ENABLED = \"yes\"\r\n", {}, "ufw"},
      {"#ENABLED=yes\n", {}, ""},
      {"", {"sshd", "firewalld"}, "firewalld"},
      {"", {"firewalld-helper"}, ""},
  };
  // Spaces, quotes and a carriage return around the ufw value are accepted, while a commented line
  // does not count. A process has to match by its whole name: firewalld is reported,
  // firewalld-helper is not.
  for (const auto& c : cases) EXPECT_EQ(linux_impl::activeFirewall(c.ufwConf, c.procs), c.want) << c.ufwConf;
}

// Runs the real host program; its pid.
pid_t spawnHost(const std::vector<std::string>& env) {
  std::vector<std::string> args = {OMB_HOST_EXE, "-autostart"};
  std::vector<char*> av, ev;
  // posix_spawn wants null-terminated arrays of char*. They point into the strings of `args` and
  // `env`, which must stay alive and unchanged until the call returns.
  for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  pid_t pid = 0;
  // The child gets only the given environment, nothing inherited from the test run. On success the
  // caller has to wait for the pid; -1 means nothing was started.
  if (posix_spawn(&pid, OMB_HOST_EXE, nullptr, nullptr, av.data(), ev.data()) != 0) return -1;
  return pid;
}

bool waitFileContains(const fs::path& p, const std::string& needle, std::chrono::seconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    // Reads the whole file each time, so text written before the call counts too. A caller cannot
    // tell a new line from an older identical one.
    if (slurp(p).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(HostProgram, SecondStartInTheSameSessionWakesTheFirstAndExits) {
  TempDir d;
  fs::create_directories(d.dir() / "run");
  fs::create_directories(d.dir() / "app" / "Ombervale");
  // A remote server nobody answers: the host just keeps retrying.
  std::ofstream(d.dir() / "app" / "Ombervale" / "config.json") << R"({"server":"http://127.0.0.9:9","fixed_code":false})";
  // A login session of its own: a host clears the other hosts of its session
  // when it starts, and without a display or session id that would be the
  // one every host on display :0 has (another test's).
  std::vector<std::string> env = {"APPDATA=" + (d.dir() / "app").string(), "XDG_RUNTIME_DIR=" + (d.dir() / "run").string(),
                                  "HOME=" + d.dir().string(), "ZEPHRANE_SESSION_ID=42", "ZEPHRANE_SESSION_NAME=test",
                                  "XDG_SESSION_ID=omb-test-" + std::to_string(::getpid()), "PATH=/usr/bin:/bin",
                                  "ASAN_OPTIONS=detect_leaks=0"};
  // The session id given above is part of the log's name, and both hosts write to this one file.
  fs::path log = d.dir() / "app" / "Ombervale" / "host-s42.log";
  pid_t first = spawnHost(env);
  ASSERT_GT(first, 0);
  // Without this wait the two starts would race, and either could become the one that keeps
  // running.
  ASSERT_TRUE(waitFileContains(log, "启动：会话=42", 30s)) << slurp(log);
  pid_t second = spawnHost(env);
  ASSERT_GT(second, 0);
  int status = -1;
  // Blocks without a time limit: a second host that kept running would hang the test here rather
  // than fail it.
  ASSERT_EQ(waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(waitFileContains(log, "本会话（sid=42）已有被控端在运行，已唤起它的界面", 10s)) << slurp(log);
  EXPECT_TRUE(waitFileContains(log, "收到同会话新启动的唤起请求", 10s));
  ::kill(first, SIGKILL);
  // Collects the killed host so no zombie is left, and after it the log can no longer grow while
  // it is checked.
  waitpid(first, &status, 0);
  std::string text = slurp(log);
  EXPECT_NE(text.find("[host] "), std::string::npos);
  EXPECT_NE(text.find("参数=[-autostart]"), std::string::npos);
  auto cfg = slurp(d.dir() / "app" / "Ombervale" / "config.json");
  // The file written above had no device_id, so finding one shows that the host saved its
  // configuration.
  EXPECT_NE(cfg.find("\"device_id\""), std::string::npos);
  // Must be exactly mode 0600: the owner reads and writes, group and others get nothing. The mask
  // keeps just the permission bits for the comparison.
  EXPECT_EQ(fs::status(d.dir() / "app" / "Ombervale" / "config.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

#if !defined(__SANITIZE_ADDRESS__)
// A fault in the host leaves its name and a backtrace on stderr, and the
// process still dies of the same signal.
TEST(LinuxCrashReport, AFaultIsNamedWithABacktraceAndStillKills) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child's stderr becomes the pipe. If the signal did not kill it, _exit(0) would end it
  // without running the test framework's cleanup a second time, and the WIFSIGNALED check in the
  // parent would fail.
  if (pid == 0) {
    ::dup2(fds[1], 2);
    linux_impl::installCrashReport();
    ::raise(SIGSEGV);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string err;
  char buf[4096];
  // Ends when the last write end closes, which is why the parent closed its own copy first.
  // Reading comes before waitpid because a report larger than the pipe's buffer would block the
  // child, and both would wait forever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, std::size_t(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  // The handler must let the original signal end the process after reporting; a plain exit would
  // hide the crash from whoever waits for it.
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_NE(err.find("host: fatal signal SIGSEGV"), std::string::npos) << err;
  // At least three line ends: the line naming the signal and two or more after it.
  EXPECT_GT(std::count(err.begin(), err.end(), '\n'), 2) << err;  // frames follow
}
#endif

}  // namespace
}  // namespace omb::host

/*
 * Runs a private X server as a child process and learns its display number through a pipe. The
 * constructor forks, then waits up to about 20 seconds for the number and sets either `display_`
 * or `error_`. The destructor ends the child and reaps it.
 */
#include "tests/support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "common/program_path.h"

namespace omb::test {

Xvfb::Xvfb(int width, int height, int depth) {
  if (findProgram("Xvfb").empty()) {
    error_ = "Xvfb is not installed";
    return;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], 3);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp",
           "-noreset", "+extension", "XTEST", "+extension", "RANDR", (char*)nullptr);
    _exit(127);
  }
  // Were the parent to keep its write end, read() could not report end of file when the child
  // dies.
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    error_ = "fork failed";
    return;
  }
  std::string num;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fds[0], POLLIN, 0};
    // A timeout only leads back to the deadline check.
    if (poll(&pfd, 1, 200) <= 0) continue;
    char buf[32];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    // The number may arrive in pieces; the newline marks its end.
    num.append(buf, std::size_t(n));
    if (num.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  while (!num.empty() && (num.back() == '\n' || num.back() == '\r')) num.pop_back();
  if (num.empty()) {
    error_ = "Xvfb did not report a display";
    return;
  }
  display_ = ":" + num;
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st = 0;
    // 50 tries of 20 ms give SIGTERM about a second before SIGKILL.
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) return;
      usleep(20000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
  }
}

}  // namespace omb::test

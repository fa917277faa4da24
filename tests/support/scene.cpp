/*
 * Forks a bash child, reads its stderr through a pipe until the word "ready" turns up, and later
 * ends the child with whatever it started. The constructor blocks for that answer and keeps it in
 * ready_, while the destructor relies on the pid saved by the fork.
 */
#include "tests/support/scene.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace omb::test {

Scene::Scene(const std::string& script, const std::string& display, const std::string& name) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // The new session makes the child a group leader, so its group id equals pid_ and kill(-pid_)
    // in the destructor reaches the script's own children too.
    setsid();
    dup2(fds[1], 2);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 1);
    execl("/bin/bash", "bash", script.c_str(), display.c_str(), name.c_str(), (char*)nullptr);
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline && out.find("ready") == std::string::npos) {
    pollfd p{fds[0], POLLIN, 0};
    // Short 200 ms waits let the loop look at the deadline even when the script prints nothing.
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
  }
  close(fds[0]);
  ready_ = out.find("ready") != std::string::npos;
  if (!ready_) std::fprintf(stderr, "scene %s did not come up: %s\n", name.c_str(), out.c_str());
}

Scene::~Scene() {
  if (pid_ > 0) {
    kill(-pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
}

}  // namespace omb::test

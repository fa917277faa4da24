/*
 * Runs a program in its own process group and collects its standard output through a pipe. The
 * order is start, readAll, then wait or kill, with pid_ and out_ carrying the state between them.
 * Both endings reap the child and kill its group, then set pid_ to -1, so a later kill, such as
 * the destructor's, does nothing.
 */
#include "tests/interop_chromium/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace omb::test {

ChildProcess::~ChildProcess() {
  kill();
  if (out_ >= 0) ::close(out_);
}

bool ChildProcess::start(const std::vector<std::string>& argv) {
  if (argv.empty() || pid_ > 0) return false;
  int fds[2];
  // Close-on-exec drops both pipe ends in the new program, while the copy dup2 makes on descriptor
  // 1 stays open. The reader sees end of file once no process holds a write end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(fds[1], 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so the group exists before kill() may run
  ::close(fds[1]);
  pid_ = pid;
  out_ = fds[0];
  return true;
}

std::string ChildProcess::readAll(std::chrono::milliseconds limit, bool* timedOut) {
  std::string out;
  if (timedOut) *timedOut = false;
  if (out_ < 0) return out;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (timedOut) *timedOut = true;
      return out;
    }
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A poll timeout is not reported here; the next turn finds the deadline passed and sets
    // timedOut.
    if (r <= 0) continue;
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, std::size_t(n));
  }
}

int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  int st = 0;
  pid_t r;
  do r = ::waitpid(pid_, &st, 0);
  while (r < 0 && errno == EINTR);
  // Anything the child left behind in its group (a browser) goes too; the
  // group id is not reused while a member lives.
  ::kill(-pid_, SIGKILL);
  pid_ = -1;
  // A child ended by a signal has no exit code and gives -1; a failed execv shows up as 127.
  return r > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void ChildProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  wait();
}

}  // namespace omb::test

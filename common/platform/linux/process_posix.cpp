// The POSIX back end of omb::Process: posix_spawn with pipes.
#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace omb {

struct Process::State {
  int pid = -1;
  int in = -1, out = -1, err = -1;
  std::mutex inMu;  // guards `in` against a concurrent closeIn
  std::mutex waitMu;
  bool reaped = false;
  int status = -1;
};

namespace {

std::string errnoText(const char* what, int e) { return std::string(what) + ": " + std::strerror(e); }

// A write to a pipe whose reader died must fail with EPIPE, not end us.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::unique_ptr<Process> Process::start(const std::vector<std::string>& argv, std::string& err,
                                        ProcessPipes pipes) {
  ignoreSigpipe();
  if (argv.empty()) {
    err = "no program";
    return nullptr;
  }
  int pin[2] = {-1, -1}, pout[2] = {-1, -1}, perr[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {pin, pout, perr}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  if ((pipes.in && ::pipe2(pin, O_CLOEXEC) != 0) || (pipes.out && ::pipe2(pout, O_CLOEXEC) != 0) ||
      (pipes.err && ::pipe2(perr, O_CLOEXEC) != 0)) {
    err = errnoText("pipe", errno);
    closeAll();
    return nullptr;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipes.in)
    posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (pipes.out)
    posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (pipes.err)
    posix_spawn_file_actions_adddup2(&fa, perr[1], 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Default signal handling in the child (we ignore SIGPIPE here) and its own
  // process group so a terminal's Ctrl+C reaches only us.
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    err = errnoText(argv[0].c_str(), rc);
    closeAll();
    return nullptr;
  }
  auto st = std::make_unique<State>();
  st->pid = pid;
  closeFd(pin[0]);
  closeFd(pout[1]);
  closeFd(perr[1]);
  st->in = pin[1];
  st->out = pout[0];
  st->err = perr[0];
  return std::unique_ptr<Process>(new Process(std::move(st)));
}

Process::Process(std::unique_ptr<State> s) : s_(std::move(s)) {}

int Process::pid() const { return s_->pid; }

Process::~Process() {
  kill();
  wait();
  closeIn();
  closeFd(s_->out);
  closeFd(s_->err);
}

bool Process::writeIn(ByteView data, std::string& err) {
  std::lock_guard lk(s_->inMu);
  if (s_->in < 0) {
    err = "stdin closed";
    return false;
  }
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(s_->in, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errnoText("write", errno);
      return false;
    }
    off += std::size_t(n);
  }
  return true;
}

bool Process::lendIn(ByteView data, std::string& err) {
  std::unique_lock lk(s_->inMu);
  if (s_->in < 0) {
    err = "stdin closed";
    return false;
  }
  std::size_t off = 0;
  while (off < data.size()) {
    iovec iv{const_cast<std::uint8_t*>(data.data() + off), data.size() - off};
    ssize_t n = ::vmsplice(s_->in, &iv, 1, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (off == 0 && (errno == EINVAL || errno == ENOSYS)) {
        lk.unlock();
        return writeIn(data, err);
      }
      err = errnoText("write", errno);
      return false;
    }
    off += std::size_t(n);
  }
  // The pipe still points into the caller's memory until the child has read
  // it; the child is normally blocked reading the tail, so this is short.
  // A child that died or closed its input shows as an error on our end.
  for (int waitUs = 20;;) {
    int queued = 0;
    if (::ioctl(s_->in, FIONREAD, &queued) != 0) {
      err = errnoText("write", errno);
      return false;
    }
    if (queued == 0) return true;
    pollfd p{s_->in, 0, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP))) {
      err = errnoText("write", EPIPE);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(waitUs));
    waitUs = std::min(waitUs * 2, 2000);
  }
}

void Process::closeIn() {
  // A writer blocked on a full pipe holds inMu; it returns once the child
  // dies or drains, so callers that need a prompt close kill() first.
  std::lock_guard lk(s_->inMu);
  closeFd(s_->in);
}

bool Process::growInPipe(int bytes) {
  std::lock_guard lk(s_->inMu);
  return s_->in >= 0 && ::fcntl(s_->in, F_SETPIPE_SZ, bytes) >= 0;
}

bool Process::growOutPipe(int bytes) { return s_->out >= 0 && ::fcntl(s_->out, F_SETPIPE_SZ, bytes) >= 0; }

bool Process::readOutFull(std::uint8_t* buf, std::size_t n, std::string& err) {
  std::size_t off = 0;
  while (off < n) {
    ssize_t r = ::read(s_->out, buf + off, n - off);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      err = errnoText("read", errno);
      return false;
    }
    if (r == 0) {
      err = "EOF";
      return false;
    }
    off += std::size_t(r);
  }
  return true;
}

std::size_t Process::readOut(std::uint8_t* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(s_->out, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 ? std::size_t(r) : 0;
  }
}

std::size_t Process::readErr(std::uint8_t* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(s_->err, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 ? std::size_t(r) : 0;
  }
}

void Process::kill() {
  std::lock_guard lk(s_->waitMu);
  if (!s_->reaped && s_->pid > 0) ::kill(s_->pid, SIGKILL);
}

int Process::wait() {
  {
    std::lock_guard lk(s_->waitMu);
    if (s_->reaped || s_->pid <= 0) return s_->status;
  }
  // Wait without reaping and without the lock, so kill() stays usable from
  // other threads; the zombie keeps the pid from being reused meanwhile.
  siginfo_t si{};
  while (::waitid(P_PID, id_t(s_->pid), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard lk(s_->waitMu);
  if (s_->reaped) return s_->status;
  int st = 0;
  while (::waitpid(s_->pid, &st, 0) < 0) {
    if (errno != EINTR) {
      s_->reaped = true;
      return s_->status;
    }
  }
  s_->reaped = true;
  s_->status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
  return s_->status;
}

int Process::waitFor(int ms) {
  {
    std::lock_guard lk(s_->waitMu);
    if (s_->reaped || s_->pid <= 0) return s_->status;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    siginfo_t si{};
    si.si_pid = 0;
    int rc = ::waitid(P_PID, id_t(s_->pid), &si, WEXITED | WNOWAIT | WNOHANG);
    if (rc == 0 && si.si_pid != 0) return wait();
    if (rc < 0 && errno != EINTR) return wait();
    if (std::chrono::steady_clock::now() >= deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace omb

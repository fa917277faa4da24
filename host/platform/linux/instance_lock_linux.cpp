// One host per session: an exclusive lock on a file in the runtime folder,
// held for the life of the process, and a Unix socket beside it on which a
// later start asks the running one to show itself.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/unique_fd.h"
#include "host/platform/linux/session_linux.h"

namespace omb::host::linux_impl {
namespace {

bool fillAddr(const std::string& path, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  // The terminating zero must fit too: with the 108 bytes Linux gives sun_path, the longest path
  // is 107 characters.
  if (path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return true;
}

class LinuxInstanceLock final : public InstanceLock {
 public:
  explicit LinuxInstanceLock(std::string dir) : dir_(std::move(dir)) {
    if (dir_.empty()) {
      const char* r = std::getenv("XDG_RUNTIME_DIR");
      dir_ = r && *r ? r : "/tmp";
    }
  }

  // The byte in the pipe ends serve()'s endless poll, and the join must finish before the members
  // go, as the thread uses their descriptors. The socket file is removed while lock_ is still
  // held, so it cannot be one that a successor has just bound.
  ~LinuxInstanceLock() override {
    if (stopW_.get() >= 0) (void)!::write(stopW_.get(), "x", 1);
    if (th_.joinable()) th_.join();
    if (listen_.get() >= 0) ::unlink(sockPath_.c_str());
  }

  // False means one thing: another holder has the lock. Other failures return true with `error`
  // filled, so the host can still start, but without a lock or a listener.
  bool acquire(const std::string& sid, std::string* error) override {
    std::string base = dir_ + "/Ombervale-Host-" + sid;
    lock_ = UniqueFd(::open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock_.get() < 0) {
      if (error) *error = "open " + base + ".lock: " + std::strerror(errno);
      return true;
    }
    // The kernel drops a flock when its holder dies, so a lock file left on disk does not block
    // the next start.
    if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        lock_.reset();
        return false;
      }
      if (error) *error = "flock " + base + ".lock: " + std::strerror(errno);
      return true;
    }
    sockPath_ = base + ".sock";
    startListener();
    return true;
  }

  // True needs the full exchange: "show" sent, then "ok" read back, which serve() sends after its
  // callback has returned.
  bool wakeRunning(const std::string& sid) override {
    sockaddr_un a;
    if (!fillAddr(dir_ + "/Ombervale-Host-" + sid + ".sock", a)) return false;
    UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0 || ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    if (::send(s.get(), "show\n", 5, MSG_NOSIGNAL) != 5) return false;
    pollfd p{s.get(), POLLIN, 0};
    char buf[8];
    if (::poll(&p, 1, 3000) <= 0) return false;
    return ::read(s.get(), buf, sizeof buf) >= 2 && std::memcmp(buf, "ok", 2) == 0;
  }

  // The callback runs on the listener thread, so it must hand over any work that belongs to
  // another thread.
  void onWake(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    fn_ = std::move(fn);
  }

 private:
  // Called with the lock held, since it deletes whatever socket file is there. Each failure
  // returns quietly: the lock stays valid, but a later start cannot wake this process.
  void startListener() {
    sockaddr_un a;
    if (!fillAddr(sockPath_, a)) return;
    ::unlink(sockPath_.c_str());  // left by a process that died; we hold the lock now
    UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0 || ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(s.get(), 4) != 0)
      return;
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return;
    stopR_ = UniqueFd(pipefd[0]);
    stopW_ = UniqueFd(pipefd[1]);
    listen_ = std::move(s);
    // Starts last because serve() reads the descriptors set just above without a lock.
    th_ = std::thread([this] { serve(); });
  }

  void serve() {
    while (true) {
      pollfd p[2] = {{listen_.get(), POLLIN, 0}, {stopR_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      UniqueFd c(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (c.get() < 0) continue;
      pollfd q{c.get(), POLLIN, 0};
      char buf[16];
      // Clients are served one at a time, so a silent one is dropped after a second instead of
      // blocking the rest.
      if (::poll(&q, 1, 1000) <= 0 || ::read(c.get(), buf, sizeof buf) < 4 || std::memcmp(buf, "show", 4) != 0)
        continue;
      std::function<void()> fn;
      {
        // Copied under the mutex but called outside it, so the callback may itself call onWake()
        // without deadlock.
        std::lock_guard lk(mu_);
        fn = fn_;
      }
      if (fn) fn();
      // MSG_NOSIGNAL: a caller that already hung up must not kill this process.
      (void)!::send(c.get(), "ok\n", 3, MSG_NOSIGNAL);
    }
  }

  std::string dir_;
  std::string sockPath_;
  UniqueFd lock_, listen_, stopR_, stopW_;
  std::thread th_;
  std::mutex mu_;
  std::function<void()> fn_;
};

}  // namespace

std::unique_ptr<InstanceLock> makeInstanceLock(std::string runtimeDir) {
  return std::make_unique<LinuxInstanceLock>(std::move(runtimeDir));
}

}  // namespace omb::host::linux_impl

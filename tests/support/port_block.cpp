/*
 * Finds runs of consecutive free ports by binding them and keeps the sockets open until a test
 * wants one. A reservation tries random runs until each port of one binds; giving a port up then
 * empties its slot, and the destructor closes what remains. A slot's index is the port minus the
 * first port, so slots are emptied with -1, not erased.
 */
#include "tests/support/port_block.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace omb::test {

namespace {

int bindAny(PortBlock::Proto proto, int port) {
  int fd = ::socket(AF_INET, (proto == PortBlock::Proto::udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // A listening TCP socket: a bound one alone does not stop a bind with
  // SO_REUSEADDR, which the servers under test set.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (proto == PortBlock::Proto::tcp && ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int ephemeralLow() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (f >> low && low > 12000) return low;
  return 32768;
}

}  // namespace

std::optional<PortBlock> PortBlock::reserve(Proto proto, int count) {
  std::mt19937 rng(std::random_device{}());
  // With a low end of 32768 and count 4, runs start at 32763 at most and end at 32766. `count`
  // must leave the upper bound at 10000 or more.
  std::uniform_int_distribution<int> pick(10000, ephemeralLow() - count - 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    int first = pick(rng);
    std::vector<int> fds;
    for (int p = first; p < first + count; ++p) {
      int fd = bindAny(proto, p);
      if (fd < 0) break;
      fds.push_back(fd);
    }
    if (int(fds.size()) == count) return PortBlock(first, std::move(fds));
    // A partial run is closed before the next try.
    for (int fd : fds) ::close(fd);
  }
  return std::nullopt;
}

PortBlock::PortBlock(PortBlock&& o) noexcept : first_(o.first_), fds_(std::move(o.fds_)) { o.fds_.clear(); }

PortBlock::~PortBlock() {
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
}

void PortBlock::release(int port) {
  int fd = take(port);
  if (fd >= 0) ::close(fd);
}

int PortBlock::take(int port) {
  int i = port - first_;
  if (i < 0 || i >= int(fds_.size())) return -1;
  int fd = fds_[std::size_t(i)];
  fds_[std::size_t(i)] = -1;
  return fd;
}

}  // namespace omb::test

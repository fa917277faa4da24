/*
 * Wraps one IPv4 datagram socket, either bound here or handed over by the caller, and closes it
 * with the object. receive does the polling and reading against a deadline, and reply keeps just
 * the data of what it returns. A descriptor of -1 marks a peer that could not be set up.
 */
#include "tests/support/udp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace omb::test {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

UdpPeer::UdpPeer() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // Port 0 lets the kernel choose; port() asks for the choice afterwards.
  sockaddr_in a = loopback(0);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

UdpPeer::UdpPeer(int boundFd) : fd_(boundFd) {}

UdpPeer::~UdpPeer() {
  if (fd_ >= 0) ::close(fd_);
}

int UdpPeer::port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // Returns 0 when there is no socket or its address cannot be read.
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

bool UdpPeer::send(int port, const std::string& data) {
  sockaddr_in to = loopback(port);
  // True means that the kernel took the whole datagram, not that anyone received it.
  return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         ssize_t(data.size());
}

std::optional<Datagram> UdpPeer::receive(std::chrono::milliseconds limit) {
  // One fixed end time, so retries below do not stretch the limit.
  auto end = std::chrono::steady_clock::now() + limit;
  // Larger than the biggest UDP payload over IPv4 (65507 bytes), so a datagram is not cut off.
  std::string buf(65536, '\0');
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Zero milliseconds left still polls once, so a limit of 0 picks up a datagram that is already
    // queued.
    if (left.count() < 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, int(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A refused earlier send shows up as an error here; keep waiting.
    if (n < 0 && (errno == ECONNREFUSED || errno == EINTR)) continue;
    if (n < 0) return std::nullopt;
    // An empty datagram yields an empty string, which differs from the nullopt of a timeout.
    buf.resize(std::size_t(n));
    return Datagram{std::move(buf), ntohs(from.sin_port)};
  }
}

std::optional<std::string> UdpPeer::reply(std::chrono::milliseconds limit) {
  auto d = receive(limit);
  if (!d) return std::nullopt;
  return std::move(d->data);
}

}  // namespace omb::test

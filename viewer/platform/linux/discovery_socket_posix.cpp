// LAN discovery on POSIX sockets: getifaddrs for the interface list, one
// UDP socket (not inherited by child processes) read through poll.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/discovery.h"
#include "common/unique_fd.h"
#include "viewer/discover/discovery_socket.h"

namespace omb::viewer {
namespace {

// IPv4 from an AF_INET or an IPv4-mapped AF_INET6 sockaddr.
std::optional<std::uint32_t> ipv4Of(const sockaddr* sa) {
  // getifaddrs leaves the address null for an interface that has none.
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) return ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
  if (sa->sa_family == AF_INET6) {
    auto* a6 = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(a6)) {
      std::uint32_t v;
      std::memcpy(&v, a6->s6_addr + 12, 4);
      return ntohl(v);
    }
  }
  return std::nullopt;
}

class PosixDiscoverySocket final : public DiscoverySocket {
 public:
  explicit PosixDiscoverySocket(UniqueFd fd) : fd_(std::move(fd)) {}

  // `addr` and `port` are in host byte order: 0xC0A801FF goes to 192.168.1.255.
  void sendTo(std::uint32_t addr, std::uint16_t port, std::string_view data) override {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(addr);
    to.sin_port = htons(port);
    ::sendto(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  std::optional<Datagram> receive(std::chrono::milliseconds wait) override {
    // One deadline for all rounds, so interrupted or refused reads do not lengthen the wait; the
    // steady clock ignores changes of the system time.
    auto deadline = std::chrono::steady_clock::now() + wait;
    char buf[kDiscoveryMaxDatagram];
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // poll takes a negative timeout as endless, so a passed deadline has to stop here. Less than
      // a whole millisecond counts as 0, and a wait of 0 returns without reading.
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_.get(), POLLIN, 0};
      int rc = ::poll(&p, 1, int(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return std::nullopt;
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) {
        // A refused query to a closed port shows up here as an error; the
        // other targets may still answer.
        if (errno == ECONNREFUSED || errno == EINTR) continue;
        return std::nullopt;
      }
      // An empty datagram still gives a Datagram, with empty data; nullopt is kept for timeouts
      // and errors.
      return Datagram{ntohl(from.sin_addr.s_addr), std::string(buf, std::size_t(n))};
    }
  }

 private:
  UniqueFd fd_;
};

}  // namespace

// nullopt means the list could not be read; an empty vector means no entry had both an IPv4
// address and a netmask. Loopback is not filtered out, and an interface with two addresses gives
// two entries.
std::optional<std::vector<InterfaceAddr>> localInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddr> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    auto a = ipv4Of(i->ifa_addr);
    auto m = ipv4Of(i->ifa_netmask);
    if (a && m) out.push_back({*a, *m});
  }
  ::freeifaddrs(list);
  return out;
}

std::unique_ptr<DiscoverySocket> openDiscoverySocket() {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return nullptr;
  // The port stays 0, so the kernel picks a free one, and answers come back to it.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return nullptr;
  // Without SO_BROADCAST the kernel refuses sends to a broadcast address.
  int on = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  return std::make_unique<PosixDiscoverySocket>(std::move(sock));
}

}  // namespace omb::viewer

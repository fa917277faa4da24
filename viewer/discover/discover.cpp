#include "viewer/discover/discover.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/discovery.h"
#include "common/server_url.h"
#include "common/unique_fd.h"

namespace omb::viewer {

bool autoServer(std::string_view server) { return isLocalServer(server); }

std::string displayServer(std::string_view server) {
  if (autoServer(server)) return "自动发现（同网络直连，无需服务器）";
  std::string s(server);
  if (s.starts_with("http://")) s.erase(0, 7);
  if (s.starts_with("https://")) s.erase(0, 8);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

namespace {

std::string dotted(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

// IPv4 from an AF_INET or an IPv4-mapped AF_INET6 sockaddr.
std::optional<std::uint32_t> ipv4Of(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET)
    return ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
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


}  // namespace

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

std::vector<std::string> broadcastTargetsFrom(
    const std::optional<std::vector<InterfaceAddr>>& ifaces) {
  std::vector<std::string> out;
  out.reserve(6);
  auto add = [&](std::string t) {
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  };
  add("127.0.0.1");
  add("255.255.255.255");
  if (!ifaces) return out;
  for (const auto& i : *ifaces) {
    if ((i.addr >> 24) == 127) continue;            // loopback
    if ((i.addr >> 16) == ((169u << 8) | 254)) continue;  // link-local
    add(dotted(i.addr | ~i.mask));
  }
  return out;
}

std::vector<std::string> broadcastTargets() { return broadcastTargetsFrom(localInterfaces()); }

std::optional<std::string> discoverLAN(std::string_view code, std::chrono::milliseconds timeout,
                                       int firstPort, int lastPort) {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  int on = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);

  std::string query = discoveryQuery(code);
  for (const auto& t : broadcastTargets()) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (::inet_pton(AF_INET, t.c_str(), &to.sin_addr) != 1) continue;
    for (int port = firstPort; port <= lastPort; ++port) {
      to.sin_port = htons(std::uint16_t(port));
      ::sendto(sock.get(), query.data(), query.size(), MSG_NOSIGNAL,
               reinterpret_cast<sockaddr*>(&to), sizeof to);  // errors ignored
    }
  }

  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[kDiscoveryMaxDatagram];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{sock.get(), POLLIN, 0};
    int rc = ::poll(&p, 1, int(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(sock.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from),
                           &fromLen);
    if (n < 0) {
      // A refused query to a closed port shows up here as an error; the
      // other targets may still answer.
      if (errno == ECONNREFUSED || errno == EINTR) continue;
      return std::nullopt;
    }
    auto port = parseDiscoveryReply(std::string_view(buf, std::size_t(n)), code);
    if (!port) continue;
    return dotted(ntohl(from.sin_addr.s_addr)) + ":" + std::to_string(*port);
  }
}

}  // namespace omb::viewer

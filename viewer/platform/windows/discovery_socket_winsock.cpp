// LAN discovery on Winsock: GetAdaptersAddresses for the interface list,
// one UDP socket (not inherited by child processes) read through select.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "common/discovery.h"
#include "viewer/discover/discovery_socket.h"

namespace omb::viewer {
namespace {

// Winsock for the life of this object.
class WinsockSession {
 public:
  WinsockSession() {
    WSADATA d;
    ok_ = WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }
  ~WinsockSession() {
    if (ok_) WSACleanup();
  }
  WinsockSession(const WinsockSession&) = delete;
  WinsockSession& operator=(const WinsockSession&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// IPv4 from an AF_INET or an IPv4-mapped AF_INET6 sockaddr.
std::optional<std::uint32_t> ipv4Of(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) return ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
  if (sa->sa_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      std::uint32_t v;
      std::memcpy(&v, a6.s6_addr + 12, 4);
      return ntohl(v);
    }
  }
  return std::nullopt;
}

class WinsockDiscoverySocket final : public DiscoverySocket {
 public:
  ~WinsockDiscoverySocket() override {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }

  bool open() {
    if (!wsa_.ok()) return false;
    s_ = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s_ == INVALID_SOCKET) return false;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return false;
    BOOL on = TRUE;
    setsockopt(s_, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on);
    return true;
  }

  void sendTo(std::uint32_t addr, std::uint16_t port, std::string_view data) override {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(addr);
    to.sin_port = htons(port);
    sendto(s_, data.data(), int(data.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  std::optional<Datagram> receive(std::chrono::milliseconds wait) override {
    auto deadline = std::chrono::steady_clock::now() + wait;
    char buf[kDiscoveryMaxDatagram];
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(s_, &readable);
      timeval tv{long(left.count() / 1000), long(left.count() % 1000 * 1000)};
      int rc = select(0, &readable, nullptr, nullptr, &tv);
      if (rc <= 0) return std::nullopt;
      sockaddr_in from{};
      int fromLen = sizeof from;
      int n = recvfrom(s_, buf, int(sizeof buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n == SOCKET_ERROR) {
        int err = WSAGetLastError();
        // An unreachable port of an earlier query is reported on the next
        // read; the other targets may still answer.
        if (err == WSAECONNRESET) continue;
        // A longer datagram arrives cut, as on other systems.
        if (err != WSAEMSGSIZE) return std::nullopt;
        n = int(sizeof buf);
      }
      return Datagram{ntohl(from.sin_addr.s_addr), std::string(buf, std::size_t(n))};
    }
  }

 private:
  WinsockSession wsa_;  // first in, last out
  SOCKET s_ = INVALID_SOCKET;
};

}  // namespace

std::optional<std::vector<InterfaceAddr>> localInterfaces() {
  constexpr ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<std::uint8_t> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the calls; a few rounds settle it.
  for (int round = 0; round < 4 && rc == ERROR_BUFFER_OVERFLOW; ++round) {
    buf.assign(size, 0);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<InterfaceAddr>{};
  if (rc != NO_ERROR) return std::nullopt;
  std::vector<InterfaceAddr> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      auto addr = ipv4Of(u->Address.lpSockaddr);
      // A mapped address counts its prefix over all 128 bits.
      unsigned prefix = u->OnLinkPrefixLength;
      if (u->Address.lpSockaddr && u->Address.lpSockaddr->sa_family == AF_INET6) prefix = prefix >= 96 ? prefix - 96 : 255;
      if (!addr || prefix > 32) continue;
      std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
      out.push_back({*addr, mask});
    }
  }
  return out;
}

std::unique_ptr<DiscoverySocket> openDiscoverySocket() {
  auto s = std::make_unique<WinsockDiscoverySocket>();
  if (!s->open()) return nullptr;
  return s;
}

}  // namespace omb::viewer

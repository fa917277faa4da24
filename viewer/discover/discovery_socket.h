#pragma once
// What LAN discovery needs of the platform (viewer/platform/<os>/): the local
// interface addresses and one UDP socket for IPv4, bound to the wildcard
// address on a port the system chooses, with broadcasts allowed.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace omb::viewer {

struct InterfaceAddr {
  std::uint32_t addr = 0;  // IPv4, host byte order
  std::uint32_t mask = 0;
};

// Local IPv4 addresses (IPv4-mapped IPv6 ones included) with their masks;
// none when the list cannot be read.
std::optional<std::vector<InterfaceAddr>> localInterfaces();

struct Datagram {
  std::uint32_t from = 0;  // sender's IPv4, host byte order
  std::string data;        // at most kDiscoveryMaxDatagram bytes, the rest cut
};

// Owned and used by one task; closed with the object.
class DiscoverySocket {
 public:
  virtual ~DiscoverySocket() = default;
  // Errors are ignored: a target that cannot be reached just never answers.
  virtual void sendTo(std::uint32_t addr, std::uint16_t port, std::string_view data) = 0;
  // The next datagram within `wait`; none when the wait runs out or the
  // socket fails. A refusal of an earlier query (an unreachable port) is
  // not a failure: the wait goes on.
  virtual std::optional<Datagram> receive(std::chrono::milliseconds wait) = 0;
};

// Null when no socket could be opened and bound.
std::unique_ptr<DiscoverySocket> openDiscoverySocket();

}  // namespace omb::viewer

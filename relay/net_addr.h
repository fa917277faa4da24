#pragma once
// Address texts: the client address rule, trusted-proxy blocks and the
// listen address of "-addr" ("host:port" forms).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/policy.h"

namespace omb::relay {

// Parses "1.2.3.4", "::1", "10.0.0.0/8", "fd00::/8". Nothing when malformed.
std::optional<AddrBlock> parseAddrBlock(std::string_view text);
// Comma-separated blocks; empty items are skipped. Nothing when one is bad
// (`bad` then names it).
std::optional<std::vector<AddrBlock>> parseAddrBlocks(std::string_view text, std::string* bad = nullptr);
// Is the IP text inside one of the blocks? IPv4-mapped IPv6 counts as IPv4.
bool addrInBlocks(std::string_view ip, const std::vector<AddrBlock>& blocks);

// The client address of a request (X-Forwarded-For only from a trusted proxy):
// `forwardedFor` is the X-Forwarded-For value (nothing when absent), `peerIP`
// the host part of the TCP peer address (already split).
std::string clientAddress(const std::optional<std::string>& forwardedFor, std::string_view peerIP,
                          const ClientAddrRule& rule);

// Splits "host:port" or "[v6]:port". Error text on failure.
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> splitHostPort(std::string_view addr, std::string* err = nullptr);

// Text of an IP address: IPv4-mapped IPv6 as plain IPv4.
std::string ipText(const std::string& asioText);

}  // namespace omb::relay

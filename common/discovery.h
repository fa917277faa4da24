#pragma once
// LAN discovery datagrams: the viewer asks "OVD1 <code>", the host with that
// code answers "OVD1 <code> <signaling port>".
#include <optional>
#include <string>
#include <string_view>

namespace omb {

inline constexpr std::string_view kDiscoveryMagic = "OVD1";
inline constexpr int kDiscoveryFirstPort = 47601;
inline constexpr int kDiscoveryLastPort = 47610;
inline constexpr std::size_t kDiscoveryMaxDatagram = 512;

std::string discoveryQuery(std::string_view code);

// Host side: the magic is compared exactly, the code without regard to case.
bool discoveryRequestMatches(std::string_view datagram, std::string_view code);

std::string discoveryReply(std::string_view code, int port);

// Viewer side: the port (1..65535) of a valid answer for `code`.
std::optional<int> parseDiscoveryReply(std::string_view datagram, std::string_view code);

}  // namespace omb

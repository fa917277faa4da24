#pragma once
// Server selection: automatic mode finds the host on the local network by
// broadcasting "OVD1 <code>" to UDP 47601-47610.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/discovery.h"
#include "viewer/discover/discovery_socket.h"

namespace omb::viewer {

// True when the configured server means "find the host on the LAN first":
// the server setting designates this computer (isLocalServer).
bool autoServer(std::string_view server);

// The server line of the connect screen.
std::string displayServer(std::string_view server);

// 127.0.0.1, 255.255.255.255, then each interface's directed broadcast
// (loopback and 169.254/16 skipped), without repeats. Dotted text.
std::vector<std::string> broadcastTargetsFrom(
    const std::optional<std::vector<InterfaceAddr>>& ifaces);
std::vector<std::string> broadcastTargets();

// "ip:port" of the first valid answer for `code` before the time-out, asking
// every UDP port of firstPort..lastPort (tests pass ports of their own).
// Blocks the calling thread for at most about `timeout`.
std::optional<std::string> discoverLAN(std::string_view code, std::chrono::milliseconds timeout,
                                       int firstPort = kDiscoveryFirstPort,
                                       int lastPort = kDiscoveryLastPort);

}  // namespace omb::viewer

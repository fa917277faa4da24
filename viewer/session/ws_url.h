#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace omb::viewer {

// The signaling WebSocket URL for a server address: http(s) becomes ws(s),
// a bare address gets "ws://", trailing "/" go, "/ws/viewer" is appended.
std::string wsURL(std::string_view server);

struct WsTarget {
  bool secure = false;
  std::string host;  // without brackets
  std::string port;  // "80"/"443" when absent
  std::string target;  // path and query, "/" at least
  std::string hostHeader;
};

// Splits a ws:// or wss:// URL; nothing for other schemes or an empty host.
std::optional<WsTarget> splitWsURL(std::string_view url);

}  // namespace omb::viewer

#pragma once
// The signaling server address as configured, and the WebSocket URLs dialled
// from it. Host and viewer read the same setting the same way.
#include <optional>
#include <string>
#include <string_view>

namespace omb {

// Does the configured server designate this machine? True for an empty
// setting, "lan", "auto", "local", "embedded" and for the hosts 0.0.0.0,
// 127.0.0.1, localhost and ::1 (with or without brackets and port), after
// trimming, lower-casing, dropping one http/https/ws/wss scheme and trailing
// "/". The host starts its embedded service on it; the viewer looks for the
// host on the LAN first.
bool isLocalServer(std::string_view text);

struct WsURL {
  bool secure = false;     // wss://
  std::string host;        // without brackets
  std::string port;        // "80" or "443" when absent
  std::string target;      // path and query, "/" at least
  std::string hostHeader;  // the authority as written, user info dropped
};

// Splits a ws:// or wss:// URL; nothing for other schemes, an empty host or
// text after a bracketed address that is not a port.
std::optional<WsURL> parseWsURL(std::string_view url);

}  // namespace omb

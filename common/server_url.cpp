/*
 * Reads the configured server address in two ways. One function reduces the text to a bare host
 * and decides whether it means this machine; the other splits a WebSocket URL into the parts
 * needed to dial it. Neither resolves names nor touches the network.
 */
#include "common/server_url.h"

#include "common/text.h"

namespace omb {

bool isLocalServer(std::string_view text) {
  std::string s = lowerASCII(trimSpace(text));
  for (std::string_view p : {"http://", "https://", "ws://", "wss://"})
    if (s.starts_with(p)) s.erase(0, p.size());
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty() || s == "lan" || s == "auto" || s == "local" || s == "embedded") return true;
  // The host of "host:port"; a bracketed IPv6 address loses its brackets with
  // or without a port, and a bare "::1" stays whole.
  std::string host = s;
  // For example, "[::1]:8080" and "[::1]" both give "::1". With two colons and no bracket the text
  // stays whole, so an IPv6 address is not cut at a colon.
  if (s.starts_with('[')) {
    auto close = s.find(']');
    if (close != std::string::npos &&
        (close + 1 == s.size() ||
         (s[close + 1] == ':' && s.find(':', close + 2) == std::string::npos)))
      host = s.substr(1, close - 1);
  } else if (auto colon = s.find(':');
             colon != std::string::npos && s.find(':', colon + 1) == std::string::npos) {
    host = s.substr(0, colon);
  }
  return host == "0.0.0.0" || host == "127.0.0.1" || host == "localhost" || host == "::1";
}

std::optional<WsURL> parseWsURL(std::string_view url) {
  WsURL u;
  if (url.starts_with("wss://")) {
    u.secure = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  auto slash = url.find_first_of("/?");
  std::string_view auth = url.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (u.target.front() == '?') u.target = "/" + u.target;
  // The last "@" ends the user info, so an "@" inside a password does not leak into the host.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  u.hostHeader = std::string(auth);
  std::string_view host = auth, port;
  if (auth.starts_with('[')) {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = auth.substr(1, close - 1);
    if (close + 1 < auth.size()) {
      if (auth[close + 1] != ':') return std::nullopt;
      port = auth.substr(close + 2);
    }
  } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  u.host = std::string(host);
  // "host:" with nothing after the colon also gets the scheme's default port.
  u.port = port.empty() ? (u.secure ? "443" : "80") : std::string(port);
  return u;
}

}  // namespace omb

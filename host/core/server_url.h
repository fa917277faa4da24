#pragma once
// Addresses of the signaling server.
#include <string>
#include <string_view>

namespace omb::host {

// URL query-component escaping; a space becomes "+".
std::string queryEscape(std::string_view s);

// ws(s)://.../ws/agent?id=..&v=..&name=..&sid=.. from the normalized server.
std::string agentURL(std::string_view serverURL, std::string_view code, std::string_view name,
                     std::string_view sid);

// Does the configured server designate this machine?
bool isLocalServer(std::string_view text);
// Does the address name the embedded service ("127.0.0.1:47…" / "localhost:47…")?
bool isEmbeddedURL(std::string_view text);

struct ParsedWsURL {
  bool secure = false;
  std::string host, port, target;  // target: path and query
};
// Splits a ws:// or wss:// URL; false when it is neither.
bool parseWsURL(std::string_view url, ParsedWsURL& out);

}  // namespace omb::host

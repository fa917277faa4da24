#pragma once
// Addresses of the signaling server.
#include <string>
#include <string_view>

#include "common/server_url.h"

namespace omb::host {

// URL query-component escaping; a space becomes "+".
std::string queryEscape(std::string_view s);

// ws(s)://.../ws/agent?id=..&v=..&name=..&sid=.. from the normalized server.
std::string agentURL(std::string_view serverURL, std::string_view code, std::string_view name,
                     std::string_view sid);

using omb::isLocalServer;
// Does the address name the embedded service ("127.0.0.1:47…" / "localhost:47…")?
bool isEmbeddedURL(std::string_view text);

using ParsedWsURL = omb::WsURL;
// Splits a ws:// or wss:// URL; false when it is neither.
inline bool parseWsURL(std::string_view url, ParsedWsURL& out) {
  auto u = omb::parseWsURL(url);
  out = u.value_or(ParsedWsURL{});
  return u.has_value();
}

}  // namespace omb::host

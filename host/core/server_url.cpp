/*
 * Builds the WebSocket address that the agent dials, escaping the query values, and recognises the
 * embedded service by its address text.
 */
#include "host/core/server_url.h"

#include "host/core/version.h"

namespace omb::host {

std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so bytes from 0x80 up index the hex table correctly: UTF-8 "é" gives "%C3%A9".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(char(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

namespace {
void replaceFirst(std::string& s, std::string_view from, std::string_view to) {
  auto p = s.find(from);
  if (p != std::string::npos) s.replace(p, from.size(), to);
}
}  // namespace

std::string agentURL(std::string_view serverURL, std::string_view code, std::string_view name,
                     std::string_view sid) {
  std::string u(serverURL);
  replaceFirst(u, "https://", "wss://");
  replaceFirst(u, "http://", "ws://");
  u += "/ws/agent?id=" + queryEscape(code) + "&v=" + queryEscape(kVersion) +
       "&name=" + queryEscape(name) + "&sid=" + queryEscape(sid);
  return u;
}

bool isEmbeddedURL(std::string_view text) {
  // A text match on the start of the port: 47600 and 47609 both pass, 8080 does not.
  return text.find("127.0.0.1:47") != std::string_view::npos ||
         text.find("localhost:47") != std::string_view::npos;
}

}  // namespace omb::host

#include "host/core/server_url.h"

#include "common/text.h"

namespace omb::host {

std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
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
  u += "/ws/agent?id=" + queryEscape(code) + "&v=" + queryEscape("0.1.0") +
       "&name=" + queryEscape(name) + "&sid=" + queryEscape(sid);
  return u;
}

bool isLocalServer(std::string_view text) {
  std::string s = lowerASCII(trimSpace(text));
  for (std::string_view p : {"http://", "https://", "ws://", "wss://"})
    if (s.starts_with(p)) s.erase(0, p.size());
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty() || s == "lan" || s == "auto" || s == "local" || s == "embedded") return true;
  std::string host = s;
  if (!s.empty() && s.front() == '[') {
    // "[::1]:port" or "[::1]"
    auto close = s.find(']');
    if (close != std::string::npos && close + 1 < s.size() && s[close + 1] == ':' &&
        s.find(':', close + 2) == std::string::npos)
      host = s.substr(1, close - 1);
  } else {
    auto colon = s.rfind(':');
    if (colon != std::string::npos && s.find(':') == colon) host = s.substr(0, colon);
  }
  return host == "0.0.0.0" || host == "127.0.0.1" || host == "localhost" || host == "::1";
}

bool isEmbeddedURL(std::string_view text) {
  return text.find("127.0.0.1:47") != std::string_view::npos ||
         text.find("localhost:47") != std::string_view::npos;
}

bool parseWsURL(std::string_view url, ParsedWsURL& out) {
  out = ParsedWsURL{};
  std::string_view rest;
  if (url.starts_with("wss://")) {
    out.secure = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    out.secure = false;
    rest = url.substr(5);
  } else {
    return false;
  }
  auto slash = rest.find_first_of("/?");
  std::string_view hostport = rest.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!out.target.empty() && out.target.front() == '?') out.target = "/" + out.target;
  if (hostport.empty()) return false;
  if (hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    out.host = std::string(hostport.substr(1, close - 1));
    auto tail = hostport.substr(close + 1);
    if (tail.starts_with(":")) out.port = std::string(tail.substr(1));
    else if (!tail.empty()) return false;
  } else {
    auto colon = hostport.rfind(':');
    if (colon != std::string_view::npos) {
      out.host = std::string(hostport.substr(0, colon));
      out.port = std::string(hostport.substr(colon + 1));
    } else {
      out.host = std::string(hostport);
    }
  }
  if (out.port.empty()) out.port = out.secure ? "443" : "80";
  return !out.host.empty();
}

}  // namespace omb::host

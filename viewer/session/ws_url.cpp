#include "viewer/session/ws_url.h"

namespace omb::viewer {

std::string wsURL(std::string_view server) {
  std::string s(server);
  if (s.starts_with("https://"))
    s = "wss://" + s.substr(8);
  else if (s.starts_with("http://"))
    s = "ws://" + s.substr(7);
  else if (!s.starts_with("wss://") && !s.starts_with("ws://"))
    s = "ws://" + s;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s + "/ws/viewer";
}

std::optional<WsTarget> splitWsURL(std::string_view url) {
  WsTarget t;
  if (url.starts_with("wss://")) {
    t.secure = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  auto slash = url.find_first_of("/?");
  std::string_view auth = url.substr(0, slash);
  t.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (t.target.front() == '?') t.target = "/" + t.target;
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  t.hostHeader = std::string(auth);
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
  t.host = std::string(host);
  t.port = port.empty() ? (t.secure ? "443" : "80") : std::string(port);
  return t;
}

}  // namespace omb::viewer

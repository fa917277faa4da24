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

}  // namespace omb::viewer

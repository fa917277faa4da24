#pragma once
#include <string>
#include <string_view>

namespace omb::viewer {

// The signaling WebSocket URL for a server address: http(s) becomes ws(s),
// a bare address gets "ws://", trailing "/" go, "/ws/viewer" is appended.
std::string wsURL(std::string_view server);

}  // namespace omb::viewer

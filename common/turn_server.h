#pragma once
// A TURN server with its short-lived credentials, as the signaling server
// hands it out in the "turn" key of "join.ok" (viewer) and "session.grant"
// (host): {"credential":…,"url":…,"username":…}.
#include <optional>
#include <string>

#include "common/message.h"

namespace omb {

struct TurnServer {
  std::string url;  // "turn:host:port[?transport=udp]" or "turns:…"
  std::string username;
  std::string credential;
};

// The form the WebRTC stack takes: "turn://user:pass@host:port[?…]", user and
// password percent-encoded (time-limited user names carry a ':'). Empty when
// `url` is not a turn: or turns: URL with a host.
std::string turnURI(const TurnServer& t);

// The "turn" key of a session-start message; nothing when absent or
// unusable (not a TURN URL, a field missing or oversized).
std::optional<TurnServer> turnFromMessage(const Json& msg);

}  // namespace omb

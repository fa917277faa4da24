#pragma once
// Short-lived TURN credentials in the time-limited scheme TURN servers check
// with a shared secret (coturn's "use-auth-secret"): the user name is
// "<expiry in Unix seconds>:<label>", the password the base64 HMAC-SHA1 of
// that user name under the secret. The relay never stores or logs them.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/message.h"

namespace omb::relay {

struct TurnSettings {
  std::string url;     // "turn:host:port[?transport=udp|tcp]"; empty: no TURN
  std::string secret;  // shared with the TURN server
  std::chrono::seconds ttl{std::chrono::hours(24)};
  bool enabled() const { return !url.empty() && !secret.empty(); }
};

struct TurnCredential {
  std::string username;
  std::string password;
};

// Credentials valid until `nowMs` + `ttl` for `label` (the host's code).
TurnCredential turnCredential(std::string_view secret, std::int64_t nowMs, std::chrono::seconds ttl,
                              std::string_view label);

// The "turn" key handed to host and viewer:
// {"credential":…,"url":…,"username":…}.
Json turnJSON(const TurnSettings& s, std::int64_t nowMs, std::string_view label);

// Base64 (standard alphabet, padded).
std::string base64(std::string_view bytes);

}  // namespace omb::relay

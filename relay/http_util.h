#pragma once
// Small HTTP helpers for the signaling endpoints:
// query parameters, the path of a request target, the upgrade checks.
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace omb::relay {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

// Query unescaping ('+' is a space); nothing on a bad escape.
std::optional<std::string> queryUnescape(std::string_view s);
// The first value of `key` in the raw query;
// pairs with ';' or bad escapes are skipped.
std::string queryGet(std::string_view rawQuery, std::string_view key);

// Path (unescaped) and raw query of a request target (origin or absolute form).
struct Target {
  std::string path;
  std::string rawQuery;
};
Target splitTarget(std::string_view target);

// WebSocket upgrade checks before the handshake, in order: answers the
// HTTP status to refuse with (400, 405, 403), or nothing to go ahead.
std::optional<int> upgradeRefusal(const Request& req, std::string_view allowedOrigin);

}  // namespace omb::relay

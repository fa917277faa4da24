#pragma once
// The web viewer's files on the signaling service's HTTP port: the page at
// "/" and its scripts and style under "/app/". Other paths are not answered
// here, so they keep their own answers (404 for unknown ones).
#include <optional>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "relay/http_util.h"

namespace omb::relay {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

// The answer for a web-viewer path: 200 with the file (GET; HEAD without
// body), 304 when the browser's copy is current, 405 for other methods.
// Nothing when `path` is not one of the page's own.
std::optional<Response> webResponse(const Request& req, std::string_view path);

}  // namespace omb::relay

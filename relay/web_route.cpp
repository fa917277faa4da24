/*
 * Answers requests for the web viewer's files, looked up by path, with an etag that saves the
 * browser a repeated download.
 */
#include "relay/web_route.h"

#include "common/web_assets.h"

namespace omb::relay {

namespace http = boost::beast::http;

std::optional<Response> webResponse(const Request& req, std::string_view path) {
  const web::WebAsset* a = web::findWebAsset(path);
  if (!a) return std::nullopt;
  std::optional<Response> res;
  auto inm = req.find(http::field::if_none_match);
  // The method is checked first, so a POST with a matching etag gets 405, not 304.
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    res.emplace(http::status::method_not_allowed, req.version());
    res->set(http::field::allow, "GET, HEAD");
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->body() = "405 method not allowed\n";
  } else if (inm != req.end() && web::etagMatches(inm->value(), a->etag)) {
    res.emplace(http::status::not_modified, req.version());
  } else {
    res.emplace(http::status::ok, req.version());
    res->set(http::field::content_type, a->contentType);
    // Filled in for HEAD too; httpPhase clears it once the length is set.
    res->body().assign(a->body);
  }
  res->set(http::field::etag, a->etag);
  for (const auto& h : web::webHeaders()) res->set(h.name, h.value);
  res->keep_alive(req.keep_alive());
  return res;
}

}  // namespace omb::relay

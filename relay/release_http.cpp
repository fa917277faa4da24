/*
 * Streams release files to HTTP clients and tells the connected hosts to update. sendReleaseFile
 * turns the request's Range header into a status, headers and a byte span, sends the header, then
 * feeds the body from disk through one fixed buffer, so memory use does not grow with the file.
 * adminPushUpdate writes nothing to the connection itself: it checks the caller, picks a version,
 * messages the hosts and returns the status and body.
 */
#include "relay/release_http.h"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "common/text.h"
#include "relay/platform/release_file.h"
#include "relay/releases.h"
#include "relay/service.h"

namespace omb::relay {

namespace http = boost::beast::http;
// Errors come back as the first element of a tuple instead of being thrown, so each write checks
// its own `ec`.
constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

namespace {

bool loopbackPeer(const std::string& ip) {
  return ip == "::1" || ip.starts_with("127.") || ip.starts_with("::ffff:127.");
}

// Compares every byte whatever the first difference, so the time taken
// tells nothing about how much of a guess was right.
bool tokenMatches(std::string_view given, const std::string& token) {
  // With no admin token configured, nothing matches, not even an empty guess.
  if (token.empty() || given.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  return diff == 0;
}

}  // namespace

net::awaitable<bool> sendReleaseFile(ConnStream& stream, const Request& req, const std::string& path) {
  auto file = ReleaseFile::open(path);
  if (!file) {
    http::response<http::string_body> res{http::status::not_found, req.version()};
    res.body() = "404 page not found\n";
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, res, tuple_awaitable);
    co_return !ec && res.keep_alive();
  }
  auto size = file->size();
  ByteRange r;
  if (auto it = req.find(http::field::range); it != req.end()) r = parseRange(it->value(), size);
  http::response<http::buffer_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, "application/octet-stream");
  res.set(http::field::accept_ranges, "bytes");
  std::uint64_t first = 0, length = size;
  if (r.kind == ByteRange::part) {
    res.result(http::status::partial_content);
    res.set(http::field::content_range, fmt::format("bytes {}-{}/{}", r.first, r.last, size));
    first = r.first;
    // Both ends are inclusive: "bytes=0-99" is 100 bytes.
    length = r.last - r.first + 1;
  } else if (r.kind == ByteRange::unsatisfiable) {
    res.result(http::status::range_not_satisfiable);
    res.set(http::field::content_range, fmt::format("bytes */{}", size));
    length = 0;
  }
  bool head = req.method() == http::verb::head;
  res.content_length(length);
  res.keep_alive(req.keep_alive());
  res.body().data = nullptr;
  // A null buffer with `more` set tells the serializer that body data will follow the header.
  res.body().more = !head && length > 0;
  http::response_serializer<http::buffer_body> sr{res};
  auto [hec, hn] = co_await http::async_write_header(stream, sr, tuple_awaitable);
  if (hec) co_return false;
  // A HEAD answer still carries the length the body would have had.
  if (head || length == 0) co_return res.keep_alive();
  std::vector<char> buf(65536);
  std::uint64_t sent = 0;
  while (sent < length) {
    // Reads stop at the end of the range: a length of 100000 takes 65536 bytes, then 34464. A
    // short read is fine, because the offset moves by what was read.
    auto n = file->readAt(buf.data(), std::size_t(std::min<std::uint64_t>(buf.size(), length - sent)), first + sent);
    if (n <= 0) co_return false;  // the file shrank or broke: the client sees a short body
    res.body().data = buf.data();
    res.body().size = std::size_t(n);
    res.body().more = true;
    auto [ec, w] = co_await http::async_write(stream, sr, tuple_awaitable);
    // need_buffer is how buffer_body reports that the piece is used up and it wants the next, so
    // it is not a failure.
    if (ec && ec != http::error::need_buffer) co_return false;
    sent += std::uint64_t(n);
  }
  res.body().data = nullptr;
  res.body().more = false;
  // Every piece was sent with `more` set, so this empty write is what marks the message complete.
  auto [ec, w] = co_await http::async_write(stream, sr, tuple_awaitable);
  co_return !ec && res.keep_alive();
}

std::pair<int, std::string> adminPushUpdate(Service& svc, const Request& req, const std::string& peerIP) {
  auto fail = [](int status, std::string_view why) {
    return std::pair<int, std::string>{status, Json{{"ok", false}, {"error", why}}.dump()};
  };
  if (!loopbackPeer(peerIP)) return fail(403, "forbidden");
  std::string_view auth;
  if (auto it = req.find(http::field::authorization); it != req.end()) auth = it->value();
  // The prefix test comes first, so substr(7) is reached only when those seven characters are
  // there.
  if (!auth.starts_with("Bearer ") || !tokenMatches(trimSpace(auth.substr(7)), svc.adminToken))
    return fail(401, "unauthorized");
  if (req.method() != http::verb::post) return fail(405, "method not allowed");
  std::string version;
  // A body that is no JSON object, or has no string "version", is not an error; the published
  // version is used instead.
  if (auto body = parseObject(req.body())) {
    if (auto it = body->find("version"); it != body->end() && it->is_string()) version = it->get<std::string>();
  }
  if (version.empty() && svc.releases) version = svc.releases->latestVersion();
  if (version.empty()) return fail(400, "no version");
  auto hosts = svc.hub.hosts();
  Json msg{{"t", "agent.update"}, {"version", version}};
  for (auto& h : hosts) h->sendJSON(msg);
  svc.log(fmt::format("relay: 推送更新 v{} 给 {} 个被控端", version, hosts.size()));
  // "hosts" counts the hosts messaged, not those that went on to update.
  return {200, Json{{"ok", true}, {"version", version}, {"hosts", hosts.size()}}.dump()};
}

}  // namespace omb::relay

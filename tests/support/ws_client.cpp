/*
 * Turns Beast's asynchronous reads and writes into blocking calls with a limit. read and writeMsg
 * start an operation, then runUntil drives the client's own io_context until a completion flag is
 * set or time is up. A read that times out stays outstanding in Impl, and a later read picks it
 * up. closed_ is set by a failed handshake, a failed read or abort, and makes further reads return
 * at once. httpGet stands apart, with its own context and synchronous calls.
 */
#include "tests/support/ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/text.h"

namespace omb::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

// The read state lives here rather than in read() because an outstanding async_read still writes
// to buf after a timed-out call has returned.
struct WsClient::Impl {
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  bool readPending = false;
  bool readDone = false;
  error_code readEc;
  beast::flat_buffer buf;

  // Runs the io_context until `done` or the limit passes.
  template <class Pred>
  bool runUntil(Pred done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      auto now = std::chrono::steady_clock::now();
      if (now >= end) return false;
      // An io_context that ran out of work is stopped, and would run nothing more without a
      // restart.
      ioc.restart();
      ioc.run_one_for(end - now);
    }
    return true;
  }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() {
  error_code ec;
  // Closing cancels an outstanding read; the poll below then runs its handler while Impl still
  // exists.
  impl_->ws.next_layer().close(ec);
  impl_->ioc.restart();
  impl_->ioc.poll();
}

bool WsClient::connect(std::uint16_t port, const std::string& target, const std::map<std::string, std::string>& headers,
                       HttpReply* reply) {
  auto& d = *impl_;
  error_code ec;
  d.ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return false;
  // The headers are captured by value because the stream keeps the decorator after connect
  // returns.
  d.ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (auto& [k, v] : headers) req.set(k, v);
  }));
  // 64 << 20 is 67108864 bytes (64 MiB); a larger message makes the read fail.
  d.ws.read_message_max(64u << 20);
  websocket::response_type res;
  d.ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  // Filled before ec is checked, so a refused upgrade still hands its status and body to the
  // caller.
  if (reply) {
    reply->status = res.result_int();
    reply->body = res.body();
    for (auto& f : res) reply->headers[lowerASCII(f.name_string())] = std::string(f.value());
  }
  if (ec) {
    closed_ = true;
    return false;
  }
  return true;
}

std::optional<WsMessage> WsClient::read(std::chrono::milliseconds limit) {
  auto& d = *impl_;
  if (closed_) return std::nullopt;
  // A stream allows one outstanding read at a time. After a timeout readPending is still true, so
  // this call waits for the earlier read instead of starting another.
  if (!d.readPending) {
    d.readPending = true;
    d.readDone = false;
    // async_read appends to the buffer, so the previous message has to go first.
    d.buf.clear();
    d.ws.async_read(d.buf, [&d](error_code ec, std::size_t) {
      d.readEc = ec;
      d.readDone = true;
    });
  }
  if (!d.runUntil([&] { return d.readDone; }, limit)) return std::nullopt;
  d.readPending = false;
  if (d.readEc) {
    closed_ = true;
    return std::nullopt;
  }
  return WsMessage{beast::buffers_to_string(d.buf.data()), d.ws.got_text()};
}

std::optional<std::string> WsClient::readText(std::chrono::milliseconds limit) {
  auto m = read(limit);
  if (!m) return std::nullopt;
  return m->data;
}

// An outstanding read may complete while this waits. Its handler only records the result in Impl,
// so the message is kept and the next read returns it straight away.
static bool writeMsg(WsClient::Impl& d, const std::string& s, bool text, std::chrono::milliseconds limit) {
  bool done = false;
  error_code wec;
  d.ws.text(text);
  d.ws.async_write(net::buffer(s), [&](error_code ec, std::size_t) {
    wec = ec;
    done = true;
  });
  if (!d.runUntil([&] { return done; }, limit)) {
    error_code ec;
    // The write handler refers to local variables, so after a timeout the socket is closed to
    // cancel the write, and the handler gets up to a second to run before they go away.
    d.ws.next_layer().close(ec);
    d.runUntil([&] { return done; }, 1000ms);
    return false;
  }
  return !wec;
}

bool WsClient::sendText(const std::string& s, std::chrono::milliseconds limit) {
  return writeMsg(*impl_, s, true, limit);
}
bool WsClient::sendBinary(const std::string& s, std::chrono::milliseconds limit) {
  return writeMsg(*impl_, s, false, limit);
}

bool WsClient::waitClosed(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!closed_) {
    auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    // The message is dropped; the call matters for setting closed_ when the read fails.
    read(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
  }
  return true;
}

void WsClient::abort() {
  error_code ec;
  // Ends the TCP connection without a WebSocket close frame.
  impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  impl_->ws.next_layer().close(ec);
  closed_ = true;
}

// The limit covers the whole search, not each message. Messages passed over, including those that
// do not parse as an object, are consumed and cannot be found by a later call.
std::optional<Json> nextOfType(WsClient& c, const std::string& t, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto m = c.readText(left);
    if (!m) return std::nullopt;
    if (auto j = parseObject(*m); j && msgType(*j) == t) return j;
  }
}

HttpReply httpGet(std::uint16_t port, const std::string& target, const std::map<std::string, std::string>& headers,
                  const std::string& method) {
  HttpReply out;
  net::io_context ioc;
  beast::tcp_stream s(ioc);
  error_code ec;
  s.socket().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return out;
  http::request<http::empty_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::connection, "close");
  // Set after the defaults, so a caller can replace Host or Connection.
  for (auto& [k, v] : headers) req.set(k, v);
  http::write(s, req, ec);
  if (ec) return out;
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::response_parser<http::string_body> p;
  // A HEAD response may announce a length but carries no body; without this the parser would wait
  // for one.
  if (method == "HEAD") p.skip(true);
  http::read(s, buf, p, ec);
  if (ec && ec != http::error::end_of_stream) return out;
  res = p.release();
  out.status = res.result_int();
  out.body = res.body();
  for (auto& f : res) out.headers[lowerASCII(f.name_string())] = std::string(f.value());
  return out;
}

}  // namespace omb::test

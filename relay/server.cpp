/*
 * Serves HTTP and WebSocket connections from a pool of threads that share one io_context.
 * acceptLoop gives each accepted socket its own strand and spawns session there; session does the
 * TLS handshake if there is one, lets httpPhase answer plain requests and passes an upgrade on to
 * runAgent or runViewer. Connections share one Service with the policy, the hub and the set of
 * peers. A listen call has to succeed before start, and stop takes things down in a fixed order,
 * because suspended coroutines hold references to the Service.
 */
#include "relay/server.h"

#include <charconv>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "common/code.h"
#include "common/log.h"
#include "relay/cross_node.h"
#include "relay/handlers.h"
#include "relay/http_util.h"
#include "relay/net_addr.h"
#include "relay/platform/listener.h"
#include "relay/release_http.h"
#include "relay/releases.h"
#include "relay/service.h"
#include "relay/web_route.h"

namespace omb::relay {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
// Makes co_await give back a tuple that starts with the error code instead of throwing, so a
// dropped connection is handled as a plain value.
constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

namespace {

// Short error texts ("address already in use").
std::string errText(const error_code& ec) {
  auto m = ec.message();
  // Lowers a lone leading capital only: "Address in use" becomes "address in use", while a text
  // that starts with two capitals, such as an acronym, stays as it is.
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z'))
    m[0] = char(m[0] - 'A' + 'a');
  return m;
}

// Completion handler of the spawned coroutines. The pointer is null when a coroutine ended
// normally; a std::exception is logged and goes no further, so one failed connection leaves the
// others running.
void logException(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    omb::logf("relay: 内部错误：{}", ex.what());
  }
}

// Leaves Content-Length unset; httpPhase adds it with prepare_payload just before the write.
Response textResponse(const Request& req, http::status status, std::string body) {
  Response res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  res.keep_alive(req.keep_alive());
  return res;
}

// The body is the standard reason phrase, so 403 gives "Forbidden" and a newline.
Response refusal(const Request& req, int status) {
  auto st = http::int_to_status(unsigned(status));
  auto res = textResponse(req, st, std::string(http::obsolete_reason(st)) + "\n");
  res.set("Sec-Websocket-Version", "13");
  return res;
}

enum class Route { agent, viewer };

// Carries a connection from httpPhase to session. It owns the stream, and it keeps the request
// because session still reads its query and headers and async_accept needs it.
struct Upgrade {
  ConnStream stream;
  Request req;
  Route route;
  std::string peerIP;
};

std::string remoteIP(const tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  // The peer may be gone already; the session then goes on with an empty address.
  if (ec) return {};
  return ipText(ep.address().to_string());
}

// Closes the socket when the time passes unless disarmed first. Runs on
// the connection's strand, so a wait that fired and a disarm never race;
// a disarmed wait touches nothing, so the stream may move on after it.
class SocketDeadline {
 public:
  explicit SocketDeadline(const Strand& strand) : timer_(strand) {}
  ~SocketDeadline() { disarm(); }
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

  // Arming again first calls off the earlier wait. The socket is held by plain pointer, so it must
  // stay in place until disarm or the destructor runs.
  void arm(tcp::socket& sock, Duration d) {
    disarm();
    // Each wait gets its own flag. Cancelling cannot call back a handler that is already queued,
    // so that handler must find its own flag false, even if a new wait has been armed since.
    armed_ = std::make_shared<bool>(true);
    timer_.expires_after(d);
    timer_.async_wait([armed = armed_, s = &sock](const error_code& ec) {
      if (ec || !*armed) return;
      error_code ignored;
      // Closing makes the pending read, write or handshake complete with an error, which wakes the
      // waiting coroutine.
      s->close(ignored);
    });
  }
  void disarm() {
    if (!armed_) return;
    *armed_ = false;
    armed_.reset();
    timer_.cancel();
  }

 private:
  net::steady_timer timer_;
  std::shared_ptr<bool> armed_;
};

// Raw answer to a request that could not be parsed.
net::awaitable<void> writeRaw(ConnStream& stream, SocketDeadline& deadline, std::string_view status) {
  // There is no Content-Length: the body ends where the connection does, so the caller has to end
  // it afterwards.
  std::string text = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", status, status);
  deadline.arm(stream.next_layer(), std::chrono::seconds(5));
  co_await net::async_write(stream, net::buffer(text), tuple_awaitable);
  deadline.disarm();
}

// The HTTP part of one connection: answers requests until one is a WebSocket
// upgrade to go ahead with (returned) or the connection ends.
net::awaitable<std::optional<Upgrade>> httpPhase(Service& svc, ConnStream stream, std::string peerIP) {
  // Outlives the rounds of the loop, since one read may already bring in the start of the next
  // request.
  beast::flat_buffer buf;
  SocketDeadline deadline(stream.get_executor());
  for (;;) {
    // A Beast parser reads a single message, so each round needs a new one.
    http::request_parser<http::string_body> parser;
    parser.header_limit((1u << 20) + 4096);
    parser.body_limit(1u << 20);
    // The time covers the whole read: the wait for a first byte, the header and the body. It
    // therefore also limits how long a kept-alive connection may sit idle.
    deadline.arm(stream.next_layer(), svc.timing.headerTimeout);
    auto [ec, n] = co_await http::async_read(stream, buf, parser, tuple_awaitable);
    deadline.disarm();
    if (ec) {
      // Only errors of Beast's HTTP category are answered, and bad_method serves just to name that
      // category. Socket errors, a deadline that closed the socket, a normal end and a message cut
      // short get no answer. A body over the limit gets 400.
      if (ec == http::error::header_limit)
        co_await writeRaw(stream, deadline, "431 Request Header Fields Too Large");
      else if (ec.category() == http::make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream &&
               ec != http::error::partial_message)
        co_await writeRaw(stream, deadline, "400 Bad Request");
      co_return std::nullopt;
    }
    Request req = parser.release();
    auto target = splitTarget(req.target());
    std::optional<Response> res;
    const ReleaseDir* releases = svc.releases.get();
    if (releases && target.path.starts_with(kReleasePrefix) &&
        (req.method() == http::verb::get || req.method() == http::verb::head)) {
      // sendReleaseFile writes the answer itself, and its result tells whether the connection can
      // take another request. A path that names no release file goes on to the routes below.
      if (auto file = releases->fileFor(target.path)) {
        if (co_await sendReleaseFile(stream, req, *file)) continue;
        error_code ignored;
        stream.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
        co_return std::nullopt;
      }
    }
    // The first match wins. A route whose feature is switched off does not match, so its path ends
    // like an unknown one.
    if (target.path == "/healthz") {
      res.emplace(http::status::ok, req.version());
      res->set(http::field::content_type, "application/json");
      res->body() = healthBody(svc);
      res->keep_alive(req.keep_alive());
    } else if (target.path == "/metrics" && svc.policy.serveMetrics) {
      res.emplace(http::status::ok, req.version());
      res->set(http::field::content_type, kMetricsContentType);
      res->body() = metricsBody(svc);
      res->keep_alive(req.keep_alive());
    } else if (target.path == "/ws/agent" || target.path == "/ws/viewer") {
      bool agent = target.path == "/ws/agent";
      // The id is checked before the upgrade headers, so a bad one gets 400 whatever they say.
      if (agent && !validCode(queryGet(target.rawQuery, "id"))) {
        res = textResponse(req, http::status::bad_request, "bad id\n");
      } else if (auto refuse = upgradeRefusal(req, svc.origin)) {
        res = refusal(req, *refuse);
      } else {
        // Nothing has been written for this request yet; session answers it through async_accept.
        co_return Upgrade{std::move(stream), std::move(req), agent ? Route::agent : Route::viewer,
                          std::move(peerIP)};
      }
    } else if (releases && target.path == "/api/agent/latest") {
      res.emplace(http::status::ok, req.version());
      res->set(http::field::content_type, "application/json");
      res->body() = releases->latestBody();
      res->keep_alive(req.keep_alive());
    } else if (target.path == "/api/admin/push-update" && !svc.adminToken.empty()) {
      auto [status, body] = adminPushUpdate(svc, req, peerIP);
      res.emplace(http::int_to_status(unsigned(status)), req.version());
      res->set(http::field::content_type, "application/json");
      res->body() = std::move(body);
      res->keep_alive(req.keep_alive());
    } else if (auto web = webResponse(req, target.path)) {
      res = std::move(web);
    } else {
      res = textResponse(req, http::status::not_found, "404 page not found\n");
    }
    // On a 304, prepare_payload would set a Content-Length of 0, which would misstate the size of
    // the file the browser holds.
    if (res->result() != http::status::not_modified) res->prepare_payload();
    // Has to follow prepare_payload: a HEAD for an unknown path then still reports the 19 bytes of
    // the 404 text but sends none of them.
    if (req.method() == http::verb::head) res->body().clear();
    auto [wec, wn] = co_await http::async_write(stream, *res, tuple_awaitable);
    if (wec || !res->keep_alive()) {
      error_code ignored;
      stream.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
      co_return std::nullopt;
    }
  }
}

// A failed TLS handshake ends the connection without an answer, as a client
// that cannot speak it would see anyway.
net::awaitable<void> session(Service& svc, ConnStream stream) {
  // Strand and address are taken now, because the stream is moved away below and both are needed
  // later.
  auto strand = stream.get_executor();
  std::string peerIP = remoteIP(stream.next_layer());
  if (stream.secure()) {
    SocketDeadline deadline(strand);
    deadline.arm(stream.next_layer(), svc.timing.headerTimeout);
    auto [hec] = co_await stream.async_handshake(tuple_awaitable);
    deadline.disarm();
    if (hec) co_return;
  }
  auto up = co_await httpPhase(svc, std::move(stream), std::move(peerIP));
  if (!up) co_return;

  // Stays unset without the header, so clientAddress can tell that from an empty one. The policy
  // decides there which address counts, as clients can send this header themselves.
  std::optional<std::string> xff;
  if (auto it = up->req.find("X-Forwarded-For"); it != up->req.end()) xff = std::string(it->value());
  std::string addr = clientAddress(xff, up->peerIP, svc.policy.clientAddr);
  Peer::Info info;
  // httpPhase has already run the id through validCode; name and version are taken as sent.
  if (up->route == Route::agent) {
    auto target = splitTarget(up->req.target());
    info.code = queryGet(target.rawQuery, "id");
    info.name = queryGet(target.rawQuery, "name");
    info.version = queryGet(target.rawQuery, "v");
  }
  info.addr = std::move(addr);

  WsStream ws(std::move(up->stream));
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.erase(http::field::server);
  }));
  // Beast limits only the handshake here, to 20 seconds. With no idle timeout and no pings of its
  // own, it does not close an open connection that falls silent.
  websocket::stream_base::timeout to{};
  to.handshake_timeout = std::chrono::seconds(20);
  to.idle_timeout = websocket::stream_base::none();
  to.keep_alive_pings = false;
  ws.set_option(to);
  // Takes the request that httpPhase has read instead of reading another one from the stream.
  auto [ec] = co_await ws.async_accept(up->req, tuple_awaitable);
  // Copied out so that `up` can be freed; otherwise the request would stay in memory for as long
  // as the WebSocket is open.
  Route route = up->route;
  up.reset();
  if (ec) co_return;  // the WebSocket layer has answered
  if (route == Route::agent)
    co_await runAgent(svc, std::move(ws), strand, std::move(info));
  else
    co_await runViewer(svc, std::move(ws), strand, std::move(info.addr));
}

// These errors leave the listener usable: descriptors or memory ran short, or a connection was
// lost before it was accepted. acceptLoop retries after them and gives up on others. ENFILE and
// EPROTO are given as raw codes because asio has no names for them.
bool temporaryAcceptError(const error_code& ec) {
  using namespace boost::asio::error;
  return ec == no_descriptors || ec == no_buffer_space || ec == no_memory || ec == connection_aborted ||
         ec == interrupted || ec == try_again || ec == would_block || ec == connection_reset || ec == timed_out ||
         ec == error_code(ENFILE, boost::system::system_category()) ||
         ec == error_code(EPROTO, boost::system::system_category());
}

}  // namespace

struct SignalServer::Impl {
  // Zero threads means one per core, and at least one, as hardware_concurrency may answer 0.
  explicit Impl(ServerOptions o)
      : threads(o.threads ? o.threads : std::max(1u, std::thread::hardware_concurrency())),
        tls(std::move(o.tls)),
        svc(std::move(o.policy), std::move(o.timing), std::move(o.origin), o.clock ? *o.clock : systemClock(),
            std::move(o.turn)),
        ioc(std::make_unique<net::io_context>(int(threads))) {
    acceptor.emplace(*ioc);
    if (!o.updatesDir.empty()) svc.releases = std::make_shared<const ReleaseDir>(o.updatesDir);
    svc.adminToken = std::move(o.adminToken);
    // The cross-node link runs from construction on, even if start is never called, which is why
    // stop ends it outside its `started` branch.
    if (o.directory) {
      svc.cross = std::make_shared<CrossNode>(svc, std::move(o.directory));
      svc.cross->start();
    }
  }

  // Must stay ahead of `ioc`, whose initialiser reads it.
  unsigned threads;
  std::shared_ptr<tls::ServerContext> tls;
  // Declared before `ioc` so that it is destroyed after it: the sessions that go with the
  // io_context refer to this object.
  Service svc;
  std::unique_ptr<net::io_context> ioc;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> pool;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  // Guards `stopping`, which stop sets while acceptLoop reads it on a pool thread.
  std::mutex mu;
  bool stopping = false;
  bool started = false;
  std::uint16_t port = 0;
  std::string listenText;
  std::function<void(const std::string&)> onFail;

  std::optional<ServeError> listenOn(const tcp::endpoint& ep, bool dualStack, const std::string& addrText);
  net::awaitable<void> acceptLoop();
};

std::optional<ServeError> SignalServer::Impl::listenOn(const tcp::endpoint& ep, bool dualStack,
                                                       const std::string& addrText) {
  error_code ec;
  tcp::acceptor& a = *acceptor;
  // listenFirstFree and the IPv4 fallback call this repeatedly on the same acceptor.
  if (a.is_open()) a.close(ec);
  auto fail = [&](std::string_view op) {
    // Uses its own error code, so that `ec` still holds the reason for the text below.
    error_code ignored;
    a.close(ignored);
    return ServeError{fmt::format("listen tcp {}: {}: {}", addrText, op, errText(ec))};
  };
  a.open(ep.protocol(), ec);
  if (ec) return fail("socket");
  // Has to come before bind. With `dualStack` the option is off, and the one socket takes IPv4
  // clients too.
  if (ep.address().is_v6()) a.set_option(net::ip::v6_only(!dualStack), ec);
  prepareListener(a);
  a.bind(ep, ec);
  if (ec) return fail("bind");
  a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  // Read back from the socket, since port 0 lets the system pick one.
  port = a.local_endpoint(ec).port();
  return std::nullopt;
}

net::awaitable<void> SignalServer::Impl::acceptLoop() {
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    // One strand per connection: its handlers never overlap, while other connections run on other
    // threads.
    tcp::socket sock(net::make_strand(*ioc));
    auto [ec] = co_await acceptor->async_accept(sock, tuple_awaitable);
    if (ec) {
      {
        std::lock_guard lk(mu);
        // stop sets the flag before the acceptor is closed, so the resulting error ends the loop
        // without a call to onFail.
        if (stopping) co_return;
      }
      if (temporaryAcceptError(ec)) {
        // Back off: sleep 5 ms, doubling up to 1 s, then try again.
        backoff = backoff.count() ? std::min(backoff * 2, std::chrono::milliseconds(1000))
                                  : std::chrono::milliseconds(5);
        // Failures in a row wait 5, 10, 20 and so on up to 640 ms, then 1000, as 1280 is over the
        // limit. A successful accept starts over at 5.
        net::steady_timer t(*ioc, backoff);
        co_await t.async_wait(tuple_awaitable);
        continue;
      }
      error_code lec;
      // The real endpoint is preferred to the caller's text, where the port may be 0 or a service
      // name.
      auto local = acceptor->local_endpoint(lec);
      std::string where = lec ? listenText : fmt::format("{}", local.address().is_v6()
                                                                  ? "[" + local.address().to_string() + "]:" +
                                                                        std::to_string(local.port())
                                                                  : local.address().to_string() + ":" +
                                                                        std::to_string(local.port()));
      if (onFail) onFail(fmt::format("accept tcp {}: accept4: {}", where, errText(ec)));
      co_return;
    }
    backoff = std::chrono::milliseconds(0);
    error_code oec;
    // Without this, Nagle's algorithm could hold back a small message until the previous one is
    // acknowledged.
    sock.set_option(tcp::no_delay(true), oec);
    // Fetched in a statement of its own: the next one moves `sock`, and the order in which
    // arguments are evaluated is not fixed.
    auto ex = sock.get_executor();
    net::co_spawn(ex, session(svc, tls::serverStream(std::move(sock), tls.get())), logException);
  }
}

SignalServer::SignalServer(ServerOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

SignalServer::~SignalServer() { stop(); }

std::optional<ServeError> SignalServer::listen(std::string_view addr) {
  std::string addrText(addr);
  std::string err;
  auto hp = splitHostPort(addr, &err);
  if (!hp) return ServeError{"listen tcp: " + err};
  int port = -1;
  // An empty port means 0: the system picks one, and port() tells which.
  if (hp->port.empty()) {
    port = 0;
  } else {
    auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
    if (ec != std::errc() || p != hp->port.data() + hp->port.size()) {
      // Digits alone can only have failed by overflow, so 99999999999 is an invalid port, while
      // "http" is looked up as a service name.
      if (hp->port.find_first_not_of("0123456789") == std::string::npos)
        return ServeError{fmt::format("listen tcp: address {}: invalid port", addrText)};
      servent* se = ::getservbyname(hp->port.c_str(), "tcp");
      if (!se) return ServeError{fmt::format("listen tcp: lookup tcp/{}: unknown port", hp->port)};
      port = ntohs(std::uint16_t(se->s_port));
    }
    // Catches numbers that fit an int but not a port, such as 70000 or -1.
    if (port < 0 || port > 65535) return ServeError{fmt::format("listen tcp: address {}: invalid port", addrText)};
  }
  impl_->listenText = addrText;
  if (hp->host.empty()) {
    // Every interface: dual-stack where IPv6 exists, else IPv4.
    if (!impl_->listenOn(tcp::endpoint(tcp::v6(), std::uint16_t(port)), true, addrText)) return std::nullopt;
    // If this fails too, its error is the one reported, not that of the IPv6 attempt.
    return impl_->listenOn(tcp::endpoint(tcp::v4(), std::uint16_t(port)), false, addrText);
  }
  error_code ec;
  auto ip = net::ip::make_address(hp->host, ec);
  if (ec) {
    tcp::resolver r(*impl_->ioc);
    auto results = r.resolve(hp->host, "", ec);
    if (ec || results.empty()) return ServeError{fmt::format("listen tcp: lookup {}: no such host", hp->host)};
    ip = results.begin()->endpoint().address();
    for (const auto& e : results)
      if (e.endpoint().address().is_v4()) {
        ip = e.endpoint().address();
        break;
      }
  }
  return impl_->listenOn(tcp::endpoint(ip, std::uint16_t(port)), false, addrText);
}

std::optional<ServeError> SignalServer::listenFirstFree(std::string_view host, std::uint16_t first,
                                                        std::uint16_t last) {
  // The counter is wider than a port: with `last` at 65535, a 16-bit one would wrap to 0 and loop
  // forever.
  for (unsigned p = first; p <= last; ++p) {
    std::string h(host);
    // A host with colons is taken as an IPv6 address and needs brackets: "::1" with 47600 gives
    // "[::1]:47600".
    std::string addr = h.find(':') != std::string::npos ? "[" + h + "]:" + std::to_string(p) : h + ":" + std::to_string(p);
    if (!listen(addr)) return std::nullopt;
  }
  return ServeError{fmt::format("TCP {}~{} 全部被占用", first, last)};
}

std::uint16_t SignalServer::port() const { return impl_->port; }

void SignalServer::start(std::function<void(const std::string&)> onFail) {
  auto& d = *impl_;
  // A second call does nothing, and its onFail is dropped.
  if (d.started) return;
  d.started = true;
  d.onFail = std::move(onFail);
  // Without the guard, the threads would leave run() once no work was pending, for example after
  // accepting had failed and the last connection had ended.
  d.work.emplace(d.ioc->get_executor());
  net::co_spawn(*d.ioc, d.acceptLoop(), logException);
  for (unsigned i = 0; i < d.threads; ++i)
    d.pool.emplace_back([&d] {
      for (;;) {
        // An exception from a handler leaves run() without stopping the io_context, so the thread
        // can simply call it again.
        try {
          d.ioc->run();
          return;
        } catch (const std::exception& e) {
          omb::logf("relay: 内部错误：{}", e.what());
        }
      }
    });
}

std::string SignalServer::run() {
  // Only onFail ends the wait below. start must not have been called before, or this callback
  // would be dropped and the wait would not end.
  std::promise<std::string> failed;
  auto fut = failed.get_future();
  std::once_flag once;
  start([&](const std::string& e) { std::call_once(once, [&] { failed.set_value(e); }); });
  std::string err = fut.get();
  // Joins the pool before the locals that the callback refers to go out of scope.
  stop();
  return err;
}

void SignalServer::stop() {
  auto& d = *impl_;
  // `ioc` is null after the first stop, so later calls, such as the destructor's, return here.
  if (!d.ioc) return;
  {
    std::lock_guard lk(d.mu);
    d.stopping = true;
  }
  if (d.started) {
    // Posted because acceptLoop may be using the acceptor on a pool thread. If the io_context
    // stops before this runs, the reset further down closes it.
    net::post(*d.ioc, [&d] {
      error_code ec;
      d.acceptor->close(ec);
    });
    d.work.reset();
    // Does not wait for connections to finish: their coroutines stay suspended until the
    // io_context is destroyed.
    d.ioc->stop();
    for (auto& t : d.pool)
      if (t.joinable()) t.join();
  }
  // The directory's thread next: after it nothing reaches the peers from
  // other nodes, and what it still owed the tasks has been handed over.
  if (d.svc.cross) d.svc.cross->stop();
  // No thread runs now. Break the references between peers and drop the
  // hub's, then destroy the io_context: that destroys every suspended task
  // (and with them the peers and their sockets) before the services go.
  std::vector<std::shared_ptr<Peer>> live;
  {
    std::lock_guard lk(d.svc.peersMu);
    // A peer whose last reference is gone gives null and is skipped. The others are released only
    // after the loop, since ~Peer removes its entry from this very set.
    for (Peer* p : d.svc.peers)
      if (auto sp = p->weak_from_this().lock()) live.push_back(std::move(sp));
  }
  for (auto& p : live) {
    p->setViewer(nullptr);
    p->setHost(nullptr);
  }
  live.clear();
  auto hosts = d.svc.hub.clear();
  hosts.clear();
  d.acceptor.reset();
  d.ioc.reset();
  // Kept until the suspended tasks are gone. From here on nodeId() answers an empty string.
  d.svc.cross.reset();
}

std::size_t SignalServer::hostCount() const { return impl_->svc.hub.hostCount(); }

std::string SignalServer::nodeId() const {
  return impl_->svc.cross ? impl_->svc.cross->nodeId() : std::string();
}

std::size_t SignalServer::peakQueuedBytes() const { return impl_->svc.peakQueued.load(); }

}  // namespace omb::relay

/*
 * Runs a WebSocket server on one event-loop thread and lets test threads drive it through blocking
 * calls. The accept loop starts a session coroutine for each connection; it stores incoming
 * messages under a mutex and wakes waiters through a condition variable. Outgoing work goes the
 * other way: it is posted to the event loop, which alone touches the current connection and its
 * write queue. A newer connection replaces the current one as the target of sends, while received
 * messages from all connections share one queue.
 */
#include "tests/host_core/fake_server.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "tests/support/ws_listener.h"

namespace omb::host::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Errors come back as a value beside the result instead of being thrown, so the coroutines below
// can test them and end quietly.
constexpr auto tuple_aw = asio::as_tuple(asio::use_awaitable);

struct Conn {
  explicit Conn(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<tcp::socket> ws;
  std::deque<std::pair<bool, std::string>> out;
  // True while a writer coroutine runs for this connection. Beast allows one write at a time on a
  // stream, so a second writer must not start.
  bool writing = false;
  // Set by silence(). The session then still reads but drops each message, and the end of the
  // connection does not set peerClosed.
  bool closed = false;
};

struct FakeServer::Impl {
  asio::io_context io;
  omb::test::LoopbackListener listener{io};
  std::thread th;
  // Guards the fields from `received` to `target`. `cur` needs no lock because only the event-loop
  // thread uses it.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> received;
  std::vector<std::string> binaries;
  std::size_t binaryCount = 0;
  int conns = 0;
  bool peerClosed = false;
  std::string target;
  std::shared_ptr<Conn> cur;  // io thread

  asio::awaitable<void> acceptLoop() {
    while (true) {
      auto [ec, sock] = co_await listener.acceptor().async_accept(tuple_aw);
      if (ec) co_return;
      asio::co_spawn(io, session(std::make_shared<Conn>(std::move(sock))), asio::detached);
    }
  }

  asio::awaitable<void> session(std::shared_ptr<Conn> c) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    // The upgrade request is read by hand so that its target can be kept for lastTarget(); the
    // handshake is then completed from the parsed request.
    auto [rec, rn] = co_await http::async_read(c->ws.next_layer(), buf, req, tuple_aw);
    if (rec) co_return;
    auto [aec] = co_await c->ws.async_accept(req, tuple_aw);
    if (aec) co_return;
    // 256u << 20 is 268435456 bytes (256 MiB), well above Beast's default limit, so large messages
    // do not fail the read.
    c->ws.read_message_max(256u << 20);
    {
      std::lock_guard lk(mu);
      conns++;
      // Reset for each new connection, so after a reconnect waitPeerClosed() speaks of the new
      // one.
      peerClosed = false;
      target = std::string(req.target());
    }
    cv.notify_all();
    // A test may wake from waitConnections() before this line runs. Its send is still not lost:
    // queue() posts to this same thread, and the posted work can run only after this coroutine
    // suspends in the read below.
    cur = c;
    beast::flat_buffer rb;
    while (true) {
      // async_read appends to the buffer, so without this each message would begin with the ones
      // before it.
      rb.clear();
      auto [ec, n] = co_await c->ws.async_read(rb, tuple_aw);
      if (ec) break;
      if (c->closed) continue;
      if (c->ws.got_text()) {
        std::lock_guard lk(mu);
        received.push_back(beast::buffers_to_string(rb.data()));
      } else {
        std::lock_guard lk(mu);
        // Counted before the cap is checked: after 65 messages binaryCount is 65 while binaries
        // holds 64.
        ++binaryCount;
        // The first ones are kept: a streaming test must not hold them all.
        if (binaries.size() < 64) binaries.push_back(beast::buffers_to_string(rb.data()));
      }
      cv.notify_all();
    }
    if (!c->closed) {
      std::lock_guard lk(mu);
      peerClosed = true;
    }
    cv.notify_all();
  }

  // Takes the pointer by value so the connection lives until the last write ends. The reference to
  // the front entry stays valid while queue() appends, because a deque does not move its elements
  // on push_back; the entry is popped only after its write.
  static asio::awaitable<void> writer(std::shared_ptr<Conn> c) {
    while (!c->out.empty()) {
      auto& [text, data] = c->out.front();
      c->ws.text(text);
      auto [ec, n] = co_await c->ws.async_write(asio::buffer(data), tuple_aw);
      c->out.pop_front();
      if (ec) break;
    }
    c->out.clear();
    // Nothing suspends between finding the queue empty and this line, so queue() cannot slip a
    // message in that no writer would pick up.
    c->writing = false;
  }

  void queue(bool text, std::string data) {
    asio::post(io, [this, text, data = std::move(data)]() mutable {
      auto c = cur;
      if (!c) return;
      c->out.emplace_back(text, std::move(data));
      if (!c->writing) {
        c->writing = true;
        asio::co_spawn(io, writer(c), asio::detached);
      }
    });
  }
};

FakeServer::FakeServer() : impl_(std::make_shared<Impl>()) {
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  impl_->th = std::thread([im = impl_.get()] { im->io.run(); });
}

FakeServer::~FakeServer() {
  // Stop comes first, as the pending accept would keep run() going and the join would never
  // return. The thread uses a raw pointer to Impl, so it must end before impl_ is released. Sends
  // still queued are dropped.
  impl_->io.stop();
  impl_->th.join();
}

int FakeServer::port() const { return impl_->listener.port(); }
std::string FakeServer::url() const { return impl_->listener.url(); }

int FakeServer::connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns;
}

bool FakeServer::waitConnections(int n, std::chrono::milliseconds d) {
  std::unique_lock lk(impl_->mu);
  // `conns` never goes down, so waiting for a reconnect means waiting for 2, not for 1 again.
  return impl_->cv.wait_for(lk, d, [&] { return impl_->conns >= n; });
}

std::string FakeServer::lastTarget() const {
  std::lock_guard lk(impl_->mu);
  return impl_->target;
}

std::optional<std::string> FakeServer::nextText(std::chrono::milliseconds d) {
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, d, [&] { return !impl_->received.empty(); })) return std::nullopt;
  std::string s = std::move(impl_->received.front());
  impl_->received.pop_front();
  return s;
}

std::optional<Json> FakeServer::next(const std::string& t, std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (true) {
    // The time limit covers the whole search, not each message: with 500 ms, a message of another
    // type after 200 ms leaves 300 ms. Messages passed over are removed from the queue for good.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto s = nextText(left);
    if (!s) return std::nullopt;
    auto j = parseObject(*s);
    if (j && msgType(*j) == t) return j;
  }
}

// Takes the full time `d` when it succeeds, and discards the other types it meets on the way.
bool FakeServer::quiet(const std::string& t, std::chrono::milliseconds d) { return !next(t, d).has_value(); }

void FakeServer::clearReceived() {
  std::lock_guard lk(impl_->mu);
  impl_->received.clear();
}

// Sends wait for the first connection: a message sent before it would be lost.
void FakeServer::send(const std::string& text) {
  waitConnections(1);
  impl_->queue(true, text);
}
void FakeServer::sendJSON(const Json& j) { send(j.dump()); }
void FakeServer::sendBinary(std::size_t size) {
  waitConnections(1);
  impl_->queue(false, std::string(size, 'x'));
}

void FakeServer::ping(const std::string& payload) {
  // Posted because the stream may be used only on the event-loop thread. The completion handler
  // holds the connection so it outlives the ping.
  asio::post(impl_->io, [im = impl_.get(), payload] {
    if (auto c = im->cur) c->ws.async_ping(websocket::ping_data(payload.c_str()), [c](beast::error_code) {});
  });
}

void FakeServer::silence() {
  asio::post(impl_->io, [im = impl_.get()] {
    if (auto c = im->cur) c->closed = true;
  });
}

bool FakeServer::waitPeerClosed(std::chrono::milliseconds d) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, d, [&] { return impl_->peerClosed; });
}

std::vector<std::string> FakeServer::binaries() const {
  std::lock_guard lk(impl_->mu);
  return impl_->binaries;
}

std::size_t FakeServer::binaryCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->binaryCount;
}

}  // namespace omb::host::test

// The server connection: dial, announce, read until loss, re-dial.
#include "host/core/server_conn.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/log.h"
#include "common/tls_stream.h"
#include "host/core/agent.h"
#include "host/core/server_url.h"
#include "host/core/version.h"

namespace omb::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// With this token a failed operation returns its error code in the awaited tuple instead of
// throwing, so run can turn it into a reason text.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Shared by the io thread, which owns the socket, timers and queue, and by sending threads, which
// touch queued and enter through post.
struct ServerConn::Impl : std::enable_shared_from_this<ServerConn::Impl> {
  // Tells a waiting sender how its write ended; a message dropped unwritten
  // (connection gone) reports failure when its last copy goes.
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false, ok = false;
    // Taken when sendWait builds the waiter, so took covers the time in the queue as well as the
    // write.
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
    std::chrono::microseconds took{0};
    // The first result wins: the writer reports the real outcome, and the false that ~DoneToken
    // sends later is ignored.
    void finish(bool good) {
      std::lock_guard lk(mu);
      if (finished) return;
      finished = true;
      ok = good;
      took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - at);
      cv.notify_all();
    }
  };
  // Held by shared_ptr because post takes a std::function, whose target must be copyable. Were the
  // token itself copyable, the death of one copy would report failure early.
  struct DoneToken {
    std::shared_ptr<Waiter> w;
    DoneToken() = default;
    DoneToken(const DoneToken&) = delete;
    DoneToken& operator=(const DoneToken&) = delete;
    ~DoneToken() {
      if (w) w->finish(false);
    }
  };
  struct Out {
    std::string text;
    Bytes bin;
    bool isText = true;
    std::shared_ptr<DoneToken> done{};
  };

  Impl(asio::io_context& io, Agent& agent)
      : io(io), agent(agent), readTimer(io), writeTimer(io) {}

  asio::io_context& io;
  Agent& agent;
  // Made by run once the URL says plain or TLS.
  std::optional<websocket::stream<tls::Stream<beast::tcp_stream>>> ws;
  asio::steady_timer readTimer;
  asio::steady_timer writeTimer;
  // The front element is the one being written. push_back on a deque keeps references valid, so
  // the writer's reference survives messages added during its co_await.
  std::deque<Out> queue;  // io thread only
  // True while a writer coroutine exists; a Beast stream allows a single outstanding async_write.
  bool writing = false;   // io thread only
  bool closed = false;    // io thread only
  std::string failReason;  // io thread only
  // Counts messages from the moment a sender reserves a slot until they are written or dropped,
  // including those posted but not yet in queue.
  std::atomic<std::size_t> queued{0};
  // Posting is allowed only while the event loop runs.
  std::mutex postMu;
  bool ioAlive = true;

  bool post(std::function<void()> fn) {
    std::lock_guard lk(postMu);
    if (!ioAlive) return false;
    asio::post(io, std::move(fn));
    return true;
  }

  // Keeps the first reason, since closing the socket makes pending operations fail with vaguer
  // errors. Those failures bring run and writer out of their waits, and the cancelled readTimer
  // wakes deadline.
  void fail(const std::string& reason) {
    if (failReason.empty()) failReason = reason;
    closed = true;
    beast::error_code ec;
    readTimer.cancel();
    writeTimer.cancel();
    if (!ws) return;
    beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*ws).close();
  }

  void pushDeadline() { readTimer.expires_after(agent.settings.readTimeout); }

  // The caller has already counted the message, so dropping it must give the slot back; destroying
  // m releases its token, which wakes a waiting sender.
  void enqueue(Out m) {
    if (closed) {
      queued--;
      return;
    }
    queue.push_back(std::move(m));
    if (!writing) {
      writing = true;
      asio::co_spawn(io, writer(shared_from_this()), asio::detached);
    }
  }

  static asio::awaitable<void> writer(std::shared_ptr<Impl> self) {
    while (!self->queue.empty() && !self->closed) {
      Out& m = self->queue.front();
      self->ws->text(m.isText);
      self->writeTimer.expires_after(self->agent.settings.writeTimeout);
      // A handler already due when the timer is re-armed still arrives without an error; by then
      // the expiry lies in the future, and the comparison rejects it.
      self->writeTimer.async_wait([w = std::weak_ptr<Impl>(self)](beast::error_code ec) {
        auto s = w.lock();
        if (!ec && s && s->writeTimer.expiry() <= std::chrono::steady_clock::now()) s->fail("write timeout");
      });
      beast::error_code ec;
      if (m.isText) {
        std::tie(ec, std::ignore) = co_await self->ws->async_write(asio::buffer(m.text), tuple_awaitable);
      } else {
        std::tie(ec, std::ignore) = co_await self->ws->async_write(asio::buffer(m.bin), tuple_awaitable);
      }
      self->writeTimer.cancel();
      // Must come before pop_front, which could destroy the token and report failure first.
      if (m.done && m.done->w) m.done->w->finish(!ec);
      self->queue.pop_front();
      self->queued--;
      if (ec) {
        self->fail(ec.message());
        break;
      }
    }
    // Gives back the slots of unwritten messages: with 5 queued and a failure on the third, three
    // were popped and uncounted above, and this takes off the other 2.
    self->queued -= self->queue.size();
    if (self->closed) self->queue.clear();
    self->writing = false;
  }

  static asio::awaitable<void> deadline(std::shared_ptr<Impl> self) {
    while (!self->closed) {
      co_await self->readTimer.async_wait(tuple_awaitable);  // aborted when pushed
      if (self->closed) break;
      // A push also ends the wait, so the expiry decides: with a 30 s timeout, a message at 20 s
      // moves it to 50 s, and the loop waits again.
      if (self->readTimer.expiry() <= std::chrono::steady_clock::now()) {
        self->fail("read deadline exceeded");
        break;
      }
    }
  }

  bool sendNow(const Json& m) {
    auto text = encodeJSON(m);
    if (!text) return false;
    queued++;
    enqueue(Out{std::move(*text), {}, true});
    return true;
  }

  static asio::awaitable<std::string> run(std::shared_ptr<Impl> self, std::shared_ptr<ServerConn> conn,
                                          std::string url, std::string code, tls::ClientSettings tlsSettings) {
    Agent& a = self->agent;
    ParsedWsURL u;
    if (!parseWsURL(url, u)) co_return "bad server address " + url;
    if (u.secure) {
      auto client = tls::ClientContext::make(tlsSettings);
      if (!client) co_return client.error().message;
      self->ws.emplace(beast::tcp_stream(self->io), *client, u.host);
    } else {
      self->ws.emplace(beast::tcp_stream(self->io));
    }
    auto& stream = beast::get_lowest_layer(*self->ws);
    // One time budget for connecting and both handshakes; it is not restarted between them.
    stream.expires_after(a.settings.handshakeTimeout);
    tcp::resolver resolver(self->io);
    auto [rec, results] = co_await resolver.async_resolve(u.host, u.port, tuple_awaitable);
    if (rec) co_return "dial " + u.host + ":" + u.port + ": " + rec.message();
    // A close during the lookup had no connection to break, and async_connect would open a fresh
    // socket, so the flag is tested first.
    if (self->closed) co_return self->failReason;
    auto [cec, ep] = co_await stream.async_connect(results, tuple_awaitable);
    if (cec) co_return "dial " + u.host + ":" + u.port + ": " + cec.message();
    // Media and input replies are small writes after large ones: without this
    // Nagle holds them for the server's delayed acknowledgement.
    boost::system::error_code nec;
    stream.socket().set_option(tcp::no_delay(true), nec);
    if (self->ws->next_layer().secure()) {
      auto [tec] = co_await self->ws->next_layer().async_handshake(tuple_awaitable);
      if (tec) co_return "TLS: " + self->ws->next_layer().describe(tec);
      if (self->closed) co_return self->failReason;
    }
    // An IPv6 host needs brackets to part it from the port: "::1" and "8080" give "[::1]:8080".
    std::string hostHeader = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    hostHeader += ":" + u.port;
    auto [hec] = co_await self->ws->async_handshake(hostHeader, u.target, tuple_awaitable);
    if (hec) co_return "handshake: " + hec.message();
    stream.expires_never();
    if (self->closed) co_return self->failReason;

    // From here other threads can send, but their posts run only once this coroutine suspends, so
    // the three announcements below are queued ahead of them.
    a.connected(conn);
    logf("已连接信令服务器 {}，识别码 {}", a.serverURL(), code);
    self->sendNow(Json{{"t", "agent.auth"}, {"id", code}, {"version", kVersion}});
    self->ws->read_message_max(a.settings.maxMessage);
    // Pings count as signs of life on a quiet connection. The capture is weak because ws belongs
    // to Impl, and a strong one would make a cycle.
    self->ws->control_callback([w = std::weak_ptr<Impl>(self)](websocket::frame_type kind, beast::string_view) {
      auto s = w.lock();
      if (!s || kind != websocket::frame_type::ping) return;
      s->agent.noteServerMessage();
      s->pushDeadline();
    });
    // Must precede deadline: a timer never armed has an expiry in the past and would fail the
    // connection at once.
    self->pushDeadline();
    asio::co_spawn(self->io, deadline(self), asio::detached);

    self->sendNow(a.helloMessage(code));
    Json items = nullptr;
    if (auto list = a.plat.session->enumerateSessions()) {
      items = Json::array();
      for (auto& r : *list)
        items.push_back(Json{{"sid", r.sid}, {"name", r.name}, {"user", r.user}, {"state", r.state}});
    }
    self->sendNow(Json{{"t", "agent.sessions"}, {"items", items}});

    std::string err;
    beast::flat_buffer buf;
    while (true) {
      // async_read appends, so the previous message must go first; views handed to onText and
      // onBinary end here.
      buf.clear();
      auto [ec, n] = co_await self->ws->async_read(buf, tuple_awaitable);
      if (ec) {
        err = self->failReason.empty() ? ec.message() : self->failReason;
        break;
      }
      if (self->closed) {
        err = self->failReason;
        break;
      }
      self->pushDeadline();
      a.noteServerMessage();
      auto data = buf.cdata();
      if (self->ws->got_text()) {
        a.onText(std::string_view(static_cast<const char*>(data.data()), data.size()), Origin::server);
      } else {
        a.onBinary(ByteView(static_cast<const std::uint8_t*>(data.data()), data.size()));
      }
    }
    a.disconnected(conn);
    // Needed after a plain read error too: deadline and writer must finish before io.run can
    // return.
    self->fail(err);
    co_return err;
  }
};

bool ServerConn::send(std::string text, Bytes binary, bool isText) {
  auto& im = *impl_;
  // Reserving before testing keeps racing senders within the limit: with a limit of 3, the third
  // sees 2 and passes, the fourth sees 3 and gives its slot back.
  if (im.queued.fetch_add(1) >= im.agent.settings.sendQueueMax) {
    im.queued--;
    return false;
  }
  bool ok = im.post([self = impl_, m = Impl::Out{std::move(text), std::move(binary), isText}]() mutable {
    self->enqueue(std::move(m));
  });
  if (!ok) im.queued--;
  return ok;
}

// Must not run on the io thread: the write needs that thread, so the wait could not succeed.
std::optional<std::chrono::microseconds> ServerConn::sendWait(std::string text, Bytes binary, bool isText,
                                                             std::chrono::milliseconds max,
                                                             const std::atomic<bool>* abandon) {
  auto& im = *impl_;
  if (im.queued.fetch_add(1) >= im.agent.settings.sendQueueMax) {
    im.queued--;
    return std::nullopt;
  }
  auto w = std::make_shared<Impl::Waiter>();
  auto token = std::make_shared<Impl::DoneToken>();
  token->w = w;
  bool ok = im.post([self = impl_, m = Impl::Out{std::move(text), std::move(binary), isText, token}]() mutable {
    self->enqueue(std::move(m));
  });
  // While this copy lived, a dropped message would not release the last token, and the wait below
  // would run to its limit.
  token.reset();
  if (!ok) {
    im.queued--;
    return std::nullopt;
  }
  std::unique_lock lk(w->mu);
  auto end = std::chrono::steady_clock::now() + max;
  auto done = [&] { return w->finished; };
  if (!abandon) {
    if (!w->cv.wait_until(lk, end, done)) return std::nullopt;
  } else {
    // Short slices: whoever raises the flag has no way to wake this wait.
    while (!w->cv.wait_for(lk, std::chrono::milliseconds(10), done)) {
      // Tested between slices, so the limit rounds up: 25 ms ends after about 30.
      if (abandon->load() || std::chrono::steady_clock::now() >= end) return std::nullopt;
    }
  }
  if (!w->ok) return std::nullopt;
  return w->took;
}

void ServerConn::close() {
  impl_->post([self = impl_] { self->fail("closed"); });
}

std::string Agent::connectOnce() {
  std::string code;
  tls::ClientSettings tlsSettings;
  {
    std::lock_guard lk(mu);
    code = cfg.deviceID;
    tlsSettings = {cfg.tlsCAFile, cfg.tlsPin};
  }
  std::string url = agentURL(serverURL(), code, plat.session->hostName(), sess.sid);
  asio::io_context io;
  auto impl = std::make_shared<ServerConn::Impl>(io, *this);
  auto conn = std::make_shared<ServerConn>(impl);
  {
    // Pairs with shutdown, which sets stopping before taking connMu: either this sees the flag, or
    // shutdown finds current and closes it.
    std::lock_guard lk(connMu);
    if (stopping) return "stopped";
    current = conn;
  }
  std::string err = "connection ended";
  asio::co_spawn(io, ServerConn::Impl::run(impl, conn, url, code, std::move(tlsSettings)),
                 [&](std::exception_ptr e, std::string r) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       err = x.what();
                     } catch (...) {
                       err = "unknown failure";
                     }
                   } else {
                     err = std::move(r);
                   }
                 });
  try {
    io.run();
  } catch (const std::exception& e) {
    err = e.what();
  }
  {
    std::lock_guard lk(connMu);
    current.reset();
  }
  {
    // Repeats disconnected for the case where run threw and never reached it.
    std::lock_guard lk(wmu);
    if (ws == conn) ws.reset();
  }
  {
    // Under postMu a racing post either lands before the final poll or is refused, as io is a
    // local of this call.
    std::lock_guard lk(impl->postMu);
    impl->ioAlive = false;
  }
  // A loop that ran out of work stays stopped, and poll would do nothing without the restart.
  io.restart();
  io.poll();  // handlers posted before the flag was cleared
  return err;
}

void Agent::connected(const std::shared_ptr<ServerConn>& conn) {
  {
    std::lock_guard lk(wmu);
    ws = conn;
  }
  online = true;
  noteServerMessage();
}

void Agent::disconnected(const std::shared_ptr<ServerConn>& conn) {
  std::lock_guard lk(wmu);
  if (ws == conn) ws.reset();
}

void Agent::noteServerMessage() { lastMsgAt = clock_.monoMs(); }

Json Agent::helloMessage(const std::string& code) {
  auto [w, h] = mods.picture ? mods.picture->captureSize() : std::pair{0, 0};
  return Json{{"t", "agent.hello"},
              {"name", plat.session->hostName()},
              {"os", plat.system->osName()},
              {"version", kVersion},
              {"w", w},
              {"h", h},
              {"id", code},
              {"sid", sess.sid},
              {"session_name", sess.name},
              {"user", sess.user}};
}

void Agent::connectLoop() {
  std::int64_t delay = settings.reconnectFirstMs;
  while (!stopping) {
    std::string err = connectOnce();
    online = false;
    stopStream();
    if (stopping) break;
    logf("连接断开: {}，{}s 后重连", err, delay / 1000);
    if (!clock_.sleepFor(delay, loopStop.get())) break;
    // Waits grow by a fixed step: with first 2000, step 1000 and maximum 4000, they are 2, 3, 4, 4
    // s.
    if (delay < settings.reconnectMaxMs) delay += settings.reconnectStepMs;
  }
}

void Agent::shutdown() {
  stopping = true;
  loopStop->close();
  std::lock_guard lk(connMu);
  if (current) current->close();
}

}  // namespace omb::host

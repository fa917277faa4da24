/*
 * Runs a WebSocket client on one I/O thread behind blocking calls. dial, read and write each post
 * a handler, wait on a future and return an error text that is empty on success. dial takes the
 * stream through resolve, connect, optional TLS and the WebSocket handshake, and until that is
 * done read and write are refused. The stream, its timers and the open and closing flags are
 * touched only by handlers on that thread, so they need no lock. A timeout drops the socket, which
 * makes the pending operation fail and releases its waiter.
 */
#include "viewer/session/ws_conn.h"

#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "common/server_url.h"
#include "common/tls_stream.h"

namespace omb::viewer {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Every stream operation runs on the I/O thread; callers wait on futures.
// Exactly one thread runs the io_context, so handlers never race.
struct WsConn::Impl {
  asio::io_context io;
  // Keeps io.run() from returning while no operation is pending; the destructor releases it so the
  // thread can end.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::resolver resolver{io};
  // Made by dial: plain or TLS as the URL says.
  std::optional<websocket::stream<tls::Stream<beast::tcp_stream>>> ws;
  std::size_t readLimit = 0;  // 0: the stream's default
  asio::steady_timer dialTimer{io};
  asio::steady_timer writeTimer{io};
  asio::steady_timer closeTimer{io};
  beast::flat_buffer buf;
  bool open = false;     // handshake done
  bool closing = false;  // close() ran
  std::thread th;

  Impl() {
    th = std::thread([this] {
      for (;;) {
        try {
          io.run();
          return;
        } catch (...) {
          // A throwing handler must not end the thread and strand waiters.
        }
      }
    });
  }

  // Posts f and hands back a future for its result. f must return a value, hence the dummy "return
  // 0" in callers. Never wait on the future from the I/O thread: it would wait for itself.
  template <class F>
  auto call(F f) {
    using R = decltype(f());
    auto p = std::make_shared<std::promise<R>>();
    auto fut = p->get_future();
    asio::post(io, [p, f = std::move(f)]() mutable { p->set_value(f()); });
    return fut;
  }

  // Errors are ignored because the socket may already be closed, so repeated calls do no harm.
  // Operations still pending on it complete with an error.
  void dropSocket() {
    if (!ws) return;
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(*ws).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
};

WsConn::WsConn() : impl_(std::make_unique<Impl>()) {}

// The order matters: close() queues the shutdown first, then the work guard goes, and the thread
// ends once the remaining handlers have run.
WsConn::~WsConn() {
  close();
  impl_->work.reset();
  // Let the close handshake finish or time out (bounded by closeTimer).
  impl_->th.join();
}

std::string WsConn::dial(const std::string& url, std::chrono::milliseconds timeout,
                         const tls::ClientSettings& tlsSettings) {
  auto t = parseWsURL(url);
  if (!t) return "bad URL " + url;
  std::shared_ptr<tls::ClientContext> client;
  if (t->secure) {
    auto c = tls::ClientContext::make(tlsSettings);
    if (!c) return c.error().message;
    client = std::move(*c);
  }
  Impl* im = impl_.get();
  auto p = std::make_shared<std::promise<std::string>>();
  auto fut = p->get_future();
  // The timer and a connection step can both reach finish, but a promise accepts one value only;
  // the first caller decides the result.
  auto done = std::make_shared<bool>(false);
  asio::post(im->io, [im, p, done, t = *t, timeout, client] {
    auto finish = [im, p, done](std::string err) {
      if (*done) return;
      *done = true;
      im->dialTimer.cancel();
      if (err.empty()) im->open = true;
      p->set_value(std::move(err));
    };
    if (im->closing) return finish("closed");
    if (im->ws) return finish("already dialled");
    if (client)
      im->ws.emplace(beast::tcp_stream(im->io), client, t.host);
    else
      im->ws.emplace(beast::tcp_stream(im->io));
    if (im->readLimit) im->ws->read_message_max(im->readLimit);
    im->dialTimer.expires_after(timeout);
    // An error here means finish cancelled the timer. On a real timeout the aborted step reports
    // later and is stopped by the done flag.
    im->dialTimer.async_wait([im, finish](beast::error_code ec) {
      if (ec) return;
      im->resolver.cancel();
      im->dropSocket();
      finish("i/o timeout");
    });
    im->resolver.async_resolve(
        t.host, t.port, [im, finish, t](beast::error_code ec, tcp::resolver::results_type res) {
          if (ec) return finish(ec.message());
          // close() may have run while this result was already queued, too late for the cancel to
          // take effect. Without the check a closed object would go on to connect.
          if (im->closing) return finish("closed");
          beast::get_lowest_layer(*im->ws).async_connect(
              res, [im, finish, t](beast::error_code ec, const tcp::endpoint&) {
                if (ec) return finish(ec.message());
                if (im->closing) return finish("closed");
                beast::error_code nd;
                beast::get_lowest_layer(*im->ws).socket().set_option(tcp::no_delay(true), nd);
                auto upgrade = [im, finish, t] {
                  im->ws->async_handshake(t.hostHeader, t.target, [finish](beast::error_code ec) {
                    finish(ec ? ec.message() : std::string());
                  });
                };
                if (!im->ws->next_layer().secure()) return upgrade();
                im->ws->next_layer().async_handshake([im, finish, upgrade](beast::error_code ec) {
                  if (ec) return finish("TLS: " + im->ws->next_layer().describe(ec));
                  if (im->closing) return finish("closed");
                  upgrade();
                });
              });
        });
  });
  std::string err = fut.get();
  return err;
}

// Before dial there is no stream yet, so the value is stored and dial applies it.
void WsConn::setReadLimit(std::size_t bytes) {
  Impl* im = impl_.get();
  im->call([im, bytes] {
      im->readLimit = bytes;
      if (im->ws) im->ws->read_message_max(bytes);
      return 0;
    }).wait();
}

std::string WsConn::read(WsMessage& out) {
  Impl* im = impl_.get();
  auto p = std::make_shared<std::promise<std::string>>();
  auto fut = p->get_future();
  // Capturing out by reference works because read blocks until the promise is set. The single
  // shared buffer allows one read at a time.
  asio::post(im->io, [im, p, &out] {
    if (!im->open || im->closing) return p->set_value("use of closed network connection");
    im->buf.clear();
    im->ws->async_read(im->buf, [im, p, &out](beast::error_code ec, std::size_t) {
      if (ec) return p->set_value(ec.message());
      out.text = im->ws->got_text();
      auto d = im->buf.data();
      out.data.assign(static_cast<const char*>(d.data()), d.size());
      im->buf.clear();
      p->set_value({});
    });
  });
  return fut.get();
}

std::string WsConn::write(bool text, ByteView data, std::chrono::milliseconds deadline) {
  Impl* im = impl_.get();
  auto p = std::make_shared<std::promise<std::string>>();
  auto fut = p->get_future();
  asio::post(im->io, [im, p, text, data, deadline] {
    if (!im->open || im->closing) return p->set_value("use of closed network connection");
    // The flag sets the type of the message that follows, and Beast allows one write in progress,
    // so callers must serialize writes.
    im->ws->text(text);
    im->writeTimer.expires_after(deadline);
    im->writeTimer.async_wait([im](beast::error_code ec) {
      if (!ec) im->dropSocket();  // a stalled peer: give up on the connection
    });
    // asio::buffer does not copy: data must stay valid until completion, which the blocking wait
    // below ensures.
    im->ws->async_write(asio::buffer(data.data(), data.size()),
                       [im, p](beast::error_code ec, std::size_t) {
                         im->writeTimer.cancel();
                         p->set_value(ec ? ec.message() : std::string());
                       });
  });
  return fut.get();
}

// Waits only until the shutdown has started, not for the peer's answer.
void WsConn::close() {
  Impl* im = impl_.get();
  im->call([im] {
      if (im->closing) return 0;
      im->closing = true;
      im->resolver.cancel();
      // With no finished handshake there is nobody to send a close frame to; dropping the socket
      // aborts a running dial.
      if (!im->open) {
        im->dropSocket();
        return 0;
      }
      // Polite close frame, but never wait long for the answer.
      im->closeTimer.expires_after(std::chrono::seconds(1));
      im->closeTimer.async_wait([im](beast::error_code ec) {
        if (!ec) im->dropSocket();
      });
      im->ws->async_close(websocket::close_code::normal, [im](beast::error_code) {
        im->closeTimer.cancel();
        im->dropSocket();
      });
      return 0;
    }).wait();
}

}  // namespace omb::viewer

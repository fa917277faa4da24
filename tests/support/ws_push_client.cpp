/*
 * Connects and upgrades with blocking calls on the caller's thread, then starts a thread that runs
 * the io_context, where reads and writes are chained from their own completion handlers. From then
 * on the queue and the plain flags belong to that thread, so sendText() and close() post their
 * work to it. Pending handlers hold the Impl through shared pointers.
 */
#include "tests/support/ws_push_client.h"

#include <atomic>
#include <deque>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace omb::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct WsPushClient::Impl : std::enable_shared_from_this<Impl> {
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buf;
  std::deque<std::string> out;  // touched only on the I/O thread
  bool writing = false;
  bool closed = false;
  std::function<void(std::string)> onText;
  std::thread th;
  std::atomic<bool> stopped{false};

  void readNext() {
    ws.async_read(buf, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->closed = true;
        return;
      }
      std::string text = beast::buffers_to_string(self->buf.data());
      self->buf.consume(self->buf.size());
      if (self->ws.got_text() && self->onText) self->onText(std::move(text));
      self->readNext();
    });
  }

  void writeNext() {
    // Beast allows one write at a time; later texts wait in `out` until the completion handler
    // calls this again.
    if (writing || out.empty() || closed) return;
    writing = true;
    ws.text(true);
    // The buffer points into out.front(), so that entry stays queued until completion; push_back
    // on a deque does not move it.
    ws.async_write(net::buffer(out.front()), [self = shared_from_this()](beast::error_code ec,
                                                                         std::size_t) {
      self->writing = false;
      self->out.pop_front();
      if (ec) {
        self->closed = true;
        self->out.clear();
        return;
      }
      self->writeNext();
    });
  }
};

WsPushClient::WsPushClient() : impl_(std::make_shared<Impl>()) {}

WsPushClient::~WsPushClient() { close(); }

std::string WsPushClient::connect(std::uint16_t port, const std::string& target,
                                 std::function<void(std::string)> onText) {
  auto& d = *impl_;
  beast::error_code ec;
  d.ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return "connect: " + ec.message();
  d.ws.read_message_max(16u << 20);
  d.ws.handshake("127.0.0.1:" + std::to_string(port), target, ec);
  if (ec) return "handshake: " + ec.message();
  d.onText = std::move(onText);
  // Queued before the thread starts, so that run() finds work instead of returning at once.
  d.readNext();
  d.th = std::thread([self = impl_] { self->ioc.run(); });
  return {};
}

void WsPushClient::sendText(std::string text) {
  if (impl_->stopped.load()) return;
  net::post(impl_->ioc, [self = impl_, text = std::move(text)]() mutable {
    self->out.push_back(std::move(text));
    self->writeNext();
  });
}

void WsPushClient::close() {
  auto& d = *impl_;
  // Makes a second call, such as the destructor's after an explicit close(), do nothing.
  if (d.stopped.exchange(true)) return;
  auto shut = [&d] {
    d.closed = true;
    beast::error_code ec;
    // Closing the socket fails the pending read, which ends the chain and lets run() return.
    d.ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    d.ws.next_layer().close(ec);
  };
  if (d.th.joinable()) {
    net::post(d.ioc, shut);
    d.th.join();
  } else {
    // With no thread running, as after a failed connect(), nothing else touches the socket.
    shut();
  }
  // Handlers posted while stopping hold the state alive; run them out.
  d.ioc.restart();
  d.ioc.poll();
  d.onText = nullptr;
}

}  // namespace omb::test

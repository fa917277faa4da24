#pragma once
// The server side of the loopback WebSocket stand-ins (fake relays, hosts
// and servers): a listener on 127.0.0.1 with an ephemeral port, accepted
// either with blocking calls from the stand-in's own thread or
// asynchronously on the stand-in's io_context, and the upgrade of one
// accepted connection.
#include <atomic>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

namespace omb::test {

using WsStream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

class LoopbackListener {
 public:
  // Blocking use: accept() from the stand-in's thread.
  LoopbackListener();
  // Asynchronous use: `acceptor()` runs on `io`, which outlives this.
  explicit LoopbackListener(boost::asio::io_context& io);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The next connection; none once stop() was called or accepting failed.
  std::optional<boost::asio::ip::tcp::socket> accept();
  // Ends a blocked accept(), from any thread; later accepts answer none.
  void stop();
  boost::asio::ip::tcp::acceptor& acceptor() { return acceptor_; }

 private:
  void listen();

  boost::asio::io_context own_;
  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  int port_ = 0;
  std::atomic<bool> stopped_{false};
};

// Reads the upgrade request on `ws` and accepts it: the request target, or
// none when the peer went away first.
std::optional<std::string> acceptUpgrade(WsStream& ws);

}  // namespace omb::test

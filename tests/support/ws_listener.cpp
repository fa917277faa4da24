/*
 * Listens on a loopback port picked by the system and carries out the server side of a WebSocket
 * upgrade. accept blocks its thread, while stop may be called from another; they share stopped_,
 * which tells accept that a connection it got is not to be handed out.
 */
#include "tests/support/ws_listener.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace omb::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

LoopbackListener::LoopbackListener() : io_(own_) { listen(); }

LoopbackListener::LoopbackListener(asio::io_context& io) : io_(io) { listen(); }

void LoopbackListener::listen() {
  // These calls take no error_code, so a failure throws out of the constructor.
  acceptor_.open(tcp::v4());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
}

LoopbackListener::~LoopbackListener() { stop(); }

std::optional<tcp::socket> LoopbackListener::accept() {
  boost::system::error_code ec;
  tcp::socket s(io_);
  acceptor_.accept(s, ec);
  if (ec || stopped_) return std::nullopt;
  return s;
}

void LoopbackListener::stop() {
  // Only the first call goes on, so the destructor may follow an explicit stop.
  if (stopped_.exchange(true)) return;
  // Closing the acceptor from another thread does not wake a blocking
  // accept; a connection does, and is then dropped.
  boost::system::error_code ec;
  asio::io_context io;
  tcp::socket poke(io);
  poke.connect({asio::ip::make_address("127.0.0.1"), std::uint16_t(port_)}, ec);
}

std::optional<std::string> acceptUpgrade(WsStream& ws) {
  boost::system::error_code ec;
  boost::beast::flat_buffer buf;
  http::request<http::string_body> req;
  // The request is read separately to learn its target; ws.accept then answers that request
  // instead of reading one itself.
  http::read(ws.next_layer(), buf, req, ec);
  if (ec) return std::nullopt;
  ws.accept(req, ec);
  if (ec) return std::nullopt;
  return std::string(req.target());
}

}  // namespace omb::test

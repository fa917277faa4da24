/*
 * Wraps a socket-like layer in the interface of a secured stream while passing reads and writes
 * straight through. A handshake request completes with an error and secure() reports false, so
 * shared code can tell the difference. The free teardown functions let Beast's websocket layer end
 * a connection through the wrapper.
 */
#pragma once
// tls::Stream for builds without OpenSSL (the Windows cross build): the same
// surface as common/tls_stream.h, clear text only. A program includes one of
// the two, never both.
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace omb::tls {

// Left incomplete: serverStream takes only a pointer to it and does not look at it.
class ServerContext;

template <class Next>
class Stream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  explicit Stream(Next next) : plain_(std::move(next)) {}
  Stream(Stream&&) = default;
  Stream& operator=(Stream&&) = default;

  bool secure() const { return false; }
  Next& next_layer() { return plain_; }
  const Next& next_layer() const { return plain_; }
  executor_type get_executor() { return plain_.get_executor(); }

  void close(boost::system::error_code& ec) {
    // close_socket reports no error, so ec is simply cleared and callers see success.
    boost::beast::close_socket(boost::beast::get_lowest_layer(plain_));
    ec = {};
  }

  // There is no handshake to make.
  template <class Token>
  auto async_handshake(Token&& token) {
    // The token decides how the result arrives, be it callback, future or coroutine. Some tokens
    // start the operation later, and the lambda holds this, so the Stream must still exist then.
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          // Posted so that the handler does not run inside the initiating call, as Asio's callers
          // expect.
          boost::asio::post(plain_.get_executor(), [h = std::move(handler)]() mutable {
            std::move(h)(boost::system::error_code(boost::asio::error::operation_not_supported));
          });
        },
        token);
  }

  std::string describe(const boost::system::error_code& ec) const { return ec.message(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return plain_.async_read_some(b, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return plain_.async_write_some(b, std::forward<Token>(token));
  }

  // Friends because they hand plain_ itself on to the next teardown.
  template <class N>
  friend void teardown(boost::beast::role_type role, Stream<N>& s, boost::system::error_code& ec);
  template <class N, class Handler>
  friend void async_teardown(boost::beast::role_type role, Stream<N>& s, Handler&& handler);

 private:
  Next plain_;
};

// The stream of an accepted connection; there is never a certificate here.
template <class Next>
Stream<Next> serverStream(Next next, ServerContext*) {
  return Stream<Next>(std::move(next));
}

template <class N>
void teardown(boost::beast::role_type role, Stream<N>& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  // Unqualified, so that overload resolution sees both Beast's teardown and one found through the
  // namespace of the wrapped type.
  teardown(role, s.plain_, ec);
}

template <class N, class Handler>
void async_teardown(boost::beast::role_type role, Stream<N>& s, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.plain_, std::forward<Handler>(handler));
}

}  // namespace omb::tls

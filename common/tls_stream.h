#pragma once
// A byte stream that is plain TCP or TLS over it, chosen when it is made, so
// one WebSocket type carries ws:// and wss:// alike. A client stream checks
// the server's certificate against a ClientContext: chain and host name, or
// the pinned digest instead; the first problem found is kept as text for the
// error the caller reports. Never falls back to clear text.
//
// `Next` is boost::asio::ip::tcp::socket or boost::beast::tcp_stream.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "common/tls.h"

namespace omb::tls {

template <class Next>
class Stream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  // Clear text.
  explicit Stream(Next next) : plain_(std::move(next)) {}

  // Server side of TLS with the given certificate.
  Stream(Next next, std::shared_ptr<ssl::context> ctx)
      : ctx_(std::move(ctx)),
        tls_(std::make_unique<ssl::stream<Next>>(std::move(next), *ctx_)),
        role_(ssl::stream_base::server) {}

  // Client side of TLS to `host` (a name or an IP address as dialled).
  Stream(Next next, std::shared_ptr<ClientContext> client, const std::string& host)
      : ctx_(client, &client->native()),
        tls_(std::make_unique<ssl::stream<Next>>(std::move(next), *ctx_)),
        role_(ssl::stream_base::client),
        pin_(client->pin()),
        problem_(std::make_shared<std::string>()) {
    SSL* h = tls_->native_handle();
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    if (ec) {
      SSL_set_tlsext_host_name(h, host.c_str());
      SSL_set1_host(h, host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h), host.c_str());
    }
    tls_->set_verify_mode(ssl::verify_peer);
    // With a pin the chain does not matter: the digest is compared once the
    // handshake is done.
    tls_->set_verify_callback([problem = problem_, pinned = pin_.has_value()](bool ok, ssl::verify_context& vc) {
      if (pinned) return true;
      if (!ok && problem->empty())
        *problem = std::string("certificate verify failed: ") +
                   X509_verify_cert_error_string(X509_STORE_CTX_get_error(vc.native_handle()));
      return ok;
    });
  }

  Stream(Stream&&) = default;
  Stream& operator=(Stream&&) = default;

  bool secure() const { return tls_ != nullptr; }
  Next& next_layer() { return tls_ ? tls_->next_layer() : *plain_; }
  const Next& next_layer() const { return tls_ ? tls_->next_layer() : *plain_; }
  executor_type get_executor() { return next_layer().get_executor(); }

  // Closes the socket at once, without a TLS close_notify.
  void close(boost::system::error_code& ec) {
    boost::beast::close_socket(boost::beast::get_lowest_layer(next_layer()));
    ec = {};
  }

  // The TLS handshake (TLS streams only); a client also checks the pin.
  template <class Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(HandshakeOp{*this},
                                                                               token, next_layer());
  }

  // Why `ec` happened, in words: the certificate problem when there was one.
  std::string describe(const boost::system::error_code& ec) const {
    if (problem_ && !problem_->empty()) return *problem_;
    return ec.message();
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_)
            tls_->async_read_some(b, std::move(handler));
          else
            plain_->async_read_some(b, std::move(handler));
        },
        token, b);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_)
            tls_->async_write_some(b, std::move(handler));
          else
            plain_->async_write_some(b, std::move(handler));
        },
        token, b);
  }

  template <class N>
  friend void teardown(boost::beast::role_type role, Stream<N>& s, boost::system::error_code& ec);
  template <class N, class Handler>
  friend void async_teardown(boost::beast::role_type role, Stream<N>& s, Handler&& handler);

 private:
  struct HandshakeOp {
    Stream& s;
    bool started = false;
    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (!started) {
        started = true;
        if (!s.tls_) return self.complete(boost::asio::error::operation_not_supported);
        return s.tls_->async_handshake(s.role_, std::move(self));
      }
      if (!ec) ec = s.checkPin();
      self.complete(ec);
    }
  };

  boost::system::error_code checkPin() {
    if (!pin_) return {};
    X509* cert = SSL_get0_peer_certificate(tls_->native_handle());
    if (!cert) {
      *problem_ = "server sent no certificate";
      return boost::asio::error::access_denied;
    }
    auto got = certDigest(cert);
    if (got == *pin_) return {};
    *problem_ = "certificate pin mismatch: server certificate SHA-256 is " + hexDigest(got);
    return boost::asio::error::access_denied;
  }

  std::optional<Next> plain_;
  std::shared_ptr<ssl::context> ctx_;  // outlives the SSL object made from it
  std::unique_ptr<ssl::stream<Next>> tls_;
  ssl::stream_base::handshake_type role_ = ssl::stream_base::client;
  std::optional<Digest> pin_;
  std::shared_ptr<std::string> problem_;  // shared with the verify callback
};

// The stream of an accepted connection: TLS with the relay's current
// certificate, clear text when `tls` is null.
template <class Next>
Stream<Next> serverStream(Next next, ServerContext* tls) {
  if (!tls) return Stream<Next>(std::move(next));
  return Stream<Next>(std::move(next), tls->current());
}

// The WebSocket layer's shut-down of what it runs over.
template <class N>
void teardown(boost::beast::role_type role, Stream<N>& s, boost::system::error_code& ec) {
  using boost::beast::teardown;
  using boost::beast::websocket::teardown;
  if (s.tls_)
    teardown(role, *s.tls_, ec);
  else
    teardown(role, *s.plain_, ec);
}

template <class N, class Handler>
void async_teardown(boost::beast::role_type role, Stream<N>& s, Handler&& handler) {
  using boost::beast::async_teardown;
  using boost::beast::websocket::async_teardown;
  if (s.tls_)
    async_teardown(role, *s.tls_, std::forward<Handler>(handler));
  else
    async_teardown(role, *s.plain_, std::forward<Handler>(handler));
}

}  // namespace omb::tls

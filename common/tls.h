#pragma once
// TLS contexts shared by every server connection: the client side (trust
// store, host name check, optional certificate pin) and the relay's server
// side (certificate and key files, reloadable).
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "common/result.h"
#include "common/tls_settings.h"

typedef struct x509_st X509;

namespace omb::tls {

namespace ssl = boost::asio::ssl;

using Digest = std::array<std::uint8_t, 32>;

// "64 hex digits", upper or lower case, optionally in colon-separated pairs
// as `openssl x509 -fingerprint -sha256` prints them; nothing otherwise.
std::optional<Digest> parsePin(std::string_view text);
std::string hexDigest(const Digest& d);
// SHA-256 of the certificate's DER encoding.
Digest certDigest(X509* cert);

// What the client side checks a server against. Immutable once made; one per
// connection attempt or shared between them.
class ClientContext {
 public:
  // Errors: an unreadable CA file, a malformed pin.
  static Result<std::shared_ptr<ClientContext>> make(const ClientSettings& settings);

  ssl::context& native() { return ctx_; }
  const std::optional<Digest>& pin() const { return pin_; }

 private:
  ClientContext() : ctx_(ssl::context::tls_client) {}
  ssl::context ctx_;
  std::optional<Digest> pin_;
};

// The relay's certificate and key, read from files. reload() swaps in a
// fresh context for later connections; connections already open keep theirs.
class ServerContext {
 public:
  // Errors name the file and what is wrong with it.
  static Result<std::shared_ptr<ServerContext>> load(std::string certFile, std::string keyFile);

  // On error the previous certificate stays in use.
  std::optional<Error> reload();
  std::shared_ptr<ssl::context> current() const;

 private:
  ServerContext(std::string certFile, std::string keyFile)
      : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)) {}
  Result<std::shared_ptr<ssl::context>> read() const;

  const std::string certFile_, keyFile_;
  mutable std::mutex mu_;
  std::shared_ptr<ssl::context> ctx_;
};

}  // namespace omb::tls

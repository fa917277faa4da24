/*
 * Builds the TLS contexts for both ends of a connection. The client side is set up once from its
 * settings, with an optional certificate pin. The server side reads its certificate and key from
 * files and can read them again while running: a complete new context is built first, then swapped
 * in under a mutex. Failures come back as error values that name the file or setting concerned.
 */
#include "common/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>

#include <boost/asio/ssl/error.hpp>

#include "common/text.h"

namespace omb::tls {

namespace {

constexpr auto kNoOldProtocols = ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                 ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1;

// A missing file gets its own words; OpenSSL's "system lib" says little.
std::optional<Error> checkReadable(const std::string& what, const std::string& path) {
  // The error_code overload keeps a failed lookup from throwing; it counts as not a regular file.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return Error{what + " " + path + ": no such file"};
  return std::nullopt;
}

}  // namespace

// Takes the digits either unbroken or with a colon between every two, never mixed: one colon
// anywhere makes them all required. Empty, short or overlong text gives none, and so does a
// trailing colon.
std::optional<Digest> parsePin(std::string_view text) {
  Digest d{};
  std::size_t n = 0;
  bool colons = text.find(':') != std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    if (n == d.size()) return std::nullopt;
    if (colons && n > 0) {
      if (text[i] != ':') return std::nullopt;
      ++i;
    }
    if (i + 2 > text.size()) return std::nullopt;
    int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "3f" gives 3 << 4 | 15, which is 63.
    d[n++] = std::uint8_t(hi << 4 | lo);
    i += 2;
  }
  if (n != d.size()) return std::nullopt;
  return d;
}

std::string hexDigest(const Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : d) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

Digest certDigest(X509* cert) {
  Digest d{};
  unsigned len = 0;
  X509_digest(cert, EVP_sha256(), d.data(), &len);
  return d;
}

Result<std::shared_ptr<ClientContext>> ClientContext::make(const ClientSettings& settings) {
  std::shared_ptr<ClientContext> c(new ClientContext());
  c->ctx_.set_options(kNoOldProtocols);
  if (!settings.pin.empty()) {
    c->pin_ = parsePin(settings.pin);
    if (!c->pin_) return Error{"bad certificate pin (want 64 hex digits of the SHA-256): " + settings.pin};
  }
  boost::system::error_code ec;
  if (settings.caFile.empty()) {
    c->ctx_.set_default_verify_paths(ec);
    if (ec) return Error{"system trust store: " + ec.message()};
  } else {
    if (auto e = checkReadable("CA file", settings.caFile)) return *e;
    c->ctx_.load_verify_file(settings.caFile, ec);
    if (ec) return Error{"CA file " + settings.caFile + ": " + ec.message()};
  }
  // The chain is verified whether or not a pin is set.
  c->ctx_.set_verify_mode(ssl::verify_peer);
  return c;
}

Result<std::shared_ptr<ServerContext>> ServerContext::load(std::string certFile, std::string keyFile) {
  std::shared_ptr<ServerContext> s(new ServerContext(std::move(certFile), std::move(keyFile)));
  auto ctx = s->read();
  if (!ctx) return ctx.error();
  // No lock is needed, as no other thread can hold the new object yet.
  s->ctx_ = std::move(*ctx);
  return s;
}

// Fills a fresh context and leaves ctx_ alone, so it can run without the mutex.
Result<std::shared_ptr<ssl::context>> ServerContext::read() const {
  if (auto e = checkReadable("certificate", certFile_)) return *e;
  if (auto e = checkReadable("key", keyFile_)) return *e;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(kNoOldProtocols | ssl::context::single_dh_use);
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(certFile_, ec);
  if (ec) return Error{"certificate " + certFile_ + ": " + ec.message()};
  // The certificate is loaded first, so OpenSSL can already compare the key with it while loading
  // the key. That failure and the explicit check below share this message.
  const Error mismatch{"key " + keyFile_ + " does not match certificate " + certFile_};
  ctx->use_private_key_file(keyFile_, ssl::context::pem, ec);
  if (ec && ec.category() == boost::asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH)
    return mismatch;
  if (ec) return Error{"key " + keyFile_ + ": " + ec.message()};
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) return mismatch;
  return ctx;
}

std::optional<Error> ServerContext::reload() {
  // Reading before taking the lock keeps current() from waiting on the disk, and a failed read
  // leaves the old context in use.
  auto ctx = read();
  if (!ctx) return ctx.error();
  std::lock_guard lk(mu_);
  ctx_ = std::move(*ctx);
  return std::nullopt;
}

// Hands out shared ownership: a caller's context stays alive after reload() replaces it, and later
// calls get the new one.
std::shared_ptr<ssl::context> ServerContext::current() const {
  std::lock_guard lk(mu_);
  return ctx_;
}

}  // namespace omb::tls

/*
 * Loads a TLS context and refreshes that same object in place, so context() returns one pointer
 * before and after a reload. The first load happens before the reloader is built, and its error
 * goes back to the caller; a later reload that fails is only logged.
 */
#include "relay/platform/serving_certificate.h"

#include <csignal>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "common/log.h"
#include "common/tls.h"

namespace omb::relay {

namespace {

// Re-reads the certificate on every SIGHUP on a thread of its own; stops
// and joins when destroyed.
class ReloadOnHangup final : public ServingCertificate {
 public:
  explicit ReloadOnHangup(std::shared_ptr<tls::ServerContext> tls) : tls_(std::move(tls)), signals_(io_, SIGHUP) {
    // Armed before the thread starts: run() returns at once when the io_context has no work.
    wait();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ReloadOnHangup() override {
    // The pending wait would keep run() going for good; stopping it lets the join finish before
    // the members are destroyed.
    io_.stop();
    thread_.join();
  }
  ReloadOnHangup(const ReloadOnHangup&) = delete;
  ReloadOnHangup& operator=(const ReloadOnHangup&) = delete;

  std::shared_ptr<tls::ServerContext> context() const override { return tls_; }

 private:
  void wait() {
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      if (auto err = tls_->reload())
        logf("TLS 证书重新加载失败：{}，继续使用原证书", err->message);
      else
        logLine("TLS 证书已重新加载");
      // One async_wait delivers one signal, so it is armed again after a failed reload too.
      wait();
    });
  }

  std::shared_ptr<tls::ServerContext> tls_;
  boost::asio::io_context io_;
  boost::asio::signal_set signals_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<ServingCertificate>> ServingCertificate::load(const std::string& certFile,
                                                                     const std::string& keyFile) {
  auto tls = tls::ServerContext::load(certFile, keyFile);
  if (!tls) return tls.error();
  return std::unique_ptr<ServingCertificate>(std::make_unique<ReloadOnHangup>(*tls));
}

}  // namespace omb::relay

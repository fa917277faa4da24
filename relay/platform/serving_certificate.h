#pragma once
// The relay's own certificate (ServerOptions::tls): read from its files, and
// read again whenever the system asks (SIGHUP, after a renewal) for as long
// as the ServingCertificate lives.
#include <memory>
#include <string>

#include "common/result.h"

namespace omb::tls {
class ServerContext;
}

namespace omb::relay {

class ServingCertificate {
 public:
  // Errors name the file and what is wrong with it, or say that this build
  // has no TLS.
  static Result<std::unique_ptr<ServingCertificate>> load(const std::string& certFile, const std::string& keyFile);
  virtual ~ServingCertificate() = default;

  virtual std::shared_ptr<tls::ServerContext> context() const = 0;
};

}  // namespace omb::relay

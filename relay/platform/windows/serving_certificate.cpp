#include "relay/platform/serving_certificate.h"

namespace omb::relay {

// Debian has no Windows build of OpenSSL to link: TLS is left to a reverse
// proxy in front of this relay.
Result<std::unique_ptr<ServingCertificate>> ServingCertificate::load(const std::string&, const std::string&) {
  return Error{"此版本不支持 TLS（构建时没有 OpenSSL）；请由前面的反向代理提供 https/wss"};
}

}  // namespace omb::relay

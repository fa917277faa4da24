/*
 * Computes the MAC with OpenSSL's one-shot HMAC call, which writes the 20 digest bytes straight
 * into the array returned by value.
 */
#include "relay/platform/hmac_sha1.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace omb::relay {

std::array<std::uint8_t, 20> hmacSha1(std::string_view key, std::string_view message) {
  std::array<std::uint8_t, 20> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac.data(), &len);
  return mac;
}

}  // namespace omb::relay

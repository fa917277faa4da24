/*
 * Computes the MAC through CNG: one shared provider handle, and a hash object per call that is
 * keyed at creation, fed the message, finished and destroyed.
 */
#include "relay/platform/hmac_sha1.h"

#include <windows.h>
#include <bcrypt.h>

namespace omb::relay {

namespace {

// CNG declares its input buffers non-const though it only reads them, hence the cast.
PUCHAR bytes(std::string_view s) { return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data())); }

// The HMAC-SHA1 provider, opened once for the process.
BCRYPT_ALG_HANDLE provider() {
  // Initialisation of a function-local static is thread-safe, and a failed open is remembered as
  // null, not retried.
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA1_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG) < 0) h = nullptr;
    return h;
  }();
  return alg;
}

}  // namespace

std::array<std::uint8_t, 20> hmacSha1(std::string_view key, std::string_view message) {
  std::array<std::uint8_t, 20> mac{};
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!provider() || BCryptCreateHash(provider(), &hash, nullptr, 0, bytes(key), ULONG(key.size()), 0) < 0) return mac;
  if (BCryptHashData(hash, bytes(message), ULONG(message.size()), 0) >= 0)
    BCryptFinishHash(hash, mac.data(), ULONG(mac.size()), 0);
  BCryptDestroyHash(hash);
  return mac;
}

}  // namespace omb::relay

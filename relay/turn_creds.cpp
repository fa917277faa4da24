/*
 * Builds the TURN credentials for a pairing: turnJSON calls turnCredential, which signs an
 * expiring user name with hmacSha1 and turns the digest into text with base64.
 */
#include "relay/turn_creds.h"

#include <fmt/format.h>

#include "relay/platform/hmac_sha1.h"

namespace omb::relay {

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16 | std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 |
                      std::uint8_t(bytes[i + 2]);
    // Three bytes become four letters of six bits, highest first: "Man" is 0x4d616e, which splits
    // into 19, 22, 5 and 46, or "TWFu".
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (std::size_t rest = bytes.size() - i) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    // One byte left over gives two letters and "==", two give three letters and "=".
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

TurnCredential turnCredential(std::string_view secret, std::int64_t nowMs, std::chrono::seconds ttl,
                              std::string_view label) {
  TurnCredential c;
  // Whole seconds, rounded down: 1999 ms with a ttl of 60 s gives 61.
  std::int64_t expiry = nowMs / 1000 + ttl.count();
  c.username = fmt::format("{}:{}", expiry, label);
  auto mac = hmacSha1(secret, c.username);
  c.password = base64(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  return c;
}

Json turnJSON(const TurnSettings& s, std::int64_t nowMs, std::string_view label) {
  auto c = turnCredential(s.secret, nowMs, s.ttl, label);
  return {{"url", s.url}, {"username", c.username}, {"credential", c.password}};
}

}  // namespace omb::relay

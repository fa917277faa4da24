#pragma once
// HMAC-SHA1, the MAC of TURN's time-limited credentials.
#include <array>
#include <cstdint>
#include <string_view>

namespace omb::relay {

std::array<std::uint8_t, 20> hmacSha1(std::string_view key, std::string_view message);

}  // namespace omb::relay

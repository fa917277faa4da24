#pragma once
#include <string>
#include <string_view>

namespace omb {

// Digits 2-9 and letters without l, o, I and O: nothing that reads alike.
inline constexpr std::string_view kCodeAlphabet =
    "23456789abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr std::size_t kCodeLength = 10;

// Exactly ten bytes of the alphabet; any other byte, multi-byte UTF-8
// included, makes the code invalid.
bool validCode(std::string_view code);

}  // namespace omb

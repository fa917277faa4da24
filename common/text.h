#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace omb {

// ASCII-only helpers: codes, URLs and datagrams are ASCII, and locale-aware
// versions would change behaviour with the user's settings.
std::string lowerASCII(std::string_view s);
bool isSpaceASCII(char c);
std::string_view trimSpace(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);

// Text in double quotes with quotes, backslashes and control characters
// escaped, for log lines that quote outside text. Beyond maxBytes it is cut
// at a character boundary and marked with "…".
std::string quoteText(std::string_view s, std::size_t maxBytes = SIZE_MAX);

// The value of one hexadecimal digit; -1 for any other character.
int hexValue(char c);

}  // namespace omb

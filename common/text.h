#pragma once
#include <string>
#include <string_view>

namespace omb {

// ASCII-only helpers: codes, URLs and datagrams are ASCII, and locale-aware
// versions would change behaviour with the user's settings.
std::string lowerASCII(std::string_view s);
bool isSpaceASCII(char c);
std::string_view trimSpace(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);

}  // namespace omb

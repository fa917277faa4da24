#pragma once
// UTF-8 (the programs' own text) to and from UTF-16 (the Windows API's), and
// system error codes as text. No <windows.h> here: callers pass DWORDs.
#include <string>
#include <string_view>

namespace omb::win {

// Invalid input comes out with replacement characters, never cut short.
std::wstring toWide(std::string_view utf8);
std::string fromWide(std::wstring_view utf16);

// The system's message for an error code, trimmed; empty when it has none.
std::string systemMessage(unsigned long code);
// The same with the code: "Access denied. (5)".
std::string errorText(unsigned long code);

}  // namespace omb::win

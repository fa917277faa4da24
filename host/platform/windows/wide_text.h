#pragma once
// UTF-8 (the host's text) to and from UTF-16 (the Windows API's).
#include <string>
#include <string_view>

namespace omb::host::win32 {

std::wstring wideText(std::string_view utf8);
std::string utf8Text(std::wstring_view wide);

}  // namespace omb::host::win32

/*
 * Converts between UTF-8 and UTF-16 by asking Windows for the length first, then filling a string
 * of exactly that size.
 */
#include "host/platform/windows/wide_text.h"

#include <windows.h>

namespace omb::host::win32 {

std::wstring wideText(std::string_view s) {
  if (s.empty()) return {};
  // The length is passed explicitly, so no terminator is needed; a failed call ends as an empty
  // string.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring out(std::size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
  return out;
}

std::string utf8Text(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(std::size_t(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace omb::host::win32

/*
 * Converts text between UTF-8 and UTF-16 through the Windows API and renders system error codes as
 * text. Both converters call the API twice, first to measure and then to fill; errorText builds on
 * systemMessage, which brings the system's wide text back through fromWide.
 */
#include "common/platform/windows/wide_text.h"

#include <windows.h>

#include <climits>

#include "common/text.h"

namespace omb::win {

std::wstring toWide(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  // The length is passed explicitly, so no terminating NUL is counted and n is exactly the
  // string's size.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(std::size_t(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
  return out;
}

std::string fromWide(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > INT_MAX) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(std::size_t(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string systemMessage(unsigned long code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the API stores a block of its own in buf, which LocalFree must release.
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) text = std::string(trimSpace(fromWide(std::wstring_view(buf, n))));
  if (buf) ::LocalFree(buf);
  return text;
}

std::string errorText(unsigned long code) {
  std::string text = systemMessage(code);
  if (text.empty()) text = "error";
  return text + " (" + std::to_string(code) + ")";
}

}  // namespace omb::win

/*
 * Handles text byte by byte without the locale, so bytes from 0x80 up, as in UTF-8 sequences, pass
 * through unchanged.
 */
#include "common/text.h"

namespace omb {

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool isSpaceASCII(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The result is a view into the caller's text, which must outlive it.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpaceASCII(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceASCII(s.back())) s.remove_suffix(1);
  return s;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lowerASCII(a) == lowerASCII(b);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The limit counts input bytes; quotes, escapes and the cut mark come on top.
std::string quoteText(std::string_view s, std::size_t maxBytes) {
  bool cut = false;
  if (s.size() > maxBytes) {
    // s[n] is the first byte dropped; a continuation byte there means the cut splits a character.
    // "aé" with a limit of 2 backs up to 1 and keeps "a".
    std::size_t n = maxBytes;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // keep UTF-8 whole
    s = s.substr(0, n);
    cut = true;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char ch : s) {
    // Unsigned, because a negative char would pass the control test below and index kHex out of
    // range.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  if (cut) out += "…";
  return out;
}

}  // namespace omb

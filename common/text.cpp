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

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpaceASCII(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceASCII(s.back())) s.remove_suffix(1);
  return s;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lowerASCII(a) == lowerASCII(b);
}

}  // namespace omb

/*
 * Parses version strings into numbers, orders them, and checks that a version may be used in a
 * file name. Parsing never fails: unreadable parts count as 0, so a comparison always has an
 * answer.
 */
#include "host/update/versions.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "common/text.h"

namespace omb::update {

std::vector<std::int64_t> verParts(std::string_view v) {
  std::string s = lowerASCII(v);
  std::string_view sv = s;
  if (sv.starts_with("v")) sv.remove_prefix(1);
  sv = trimSpace(sv);
  // Suffixes are dropped, so "v1.2.0-rc1" compares equal to "1.2.0".
  sv = sv.substr(0, sv.find_first_of("-+"));
  std::vector<std::int64_t> out;
  while (true) {
    auto dot = sv.find('.');
    std::string_view part = trimSpace(sv.substr(0, dot));
    std::int64_t n = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // A part must be a number throughout: "1.2a.3" gives 1, 0, 3.
    if (ec != std::errc() || ptr != part.data() + part.size() || part.empty()) n = 0;
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    sv.remove_prefix(dot + 1);
  }
  return out;
}

int cmpVer(std::string_view a, std::string_view b) {
  auto pa = verParts(a), pb = verParts(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); i++) {
    // Missing parts count as 0, which makes 1.2 equal to 1.2.0.
    std::int64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool safeVersion(std::string_view v) {
  return !v.empty() && v.size() <= 64 && std::all_of(v.begin(), v.end(), [](char c) {
    // The cast keeps UTF-8 bytes from looking negative and being refused as control characters.
    return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f && c != '/' && c != '\\';
  });
}

}  // namespace omb::update

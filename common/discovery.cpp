/*
 * Builds and parses the two discovery datagrams as space-separated text. Both parsers trim the
 * outer whitespace first, and accept a datagram only when its magic and its code match.
 */
#include "common/discovery.h"

#include <charconv>
#include <vector>

#include "common/text.h"

namespace omb {

std::string discoveryQuery(std::string_view code) {
  return std::string(kDiscoveryMagic) + " " + std::string(code);
}

bool discoveryRequestMatches(std::string_view datagram, std::string_view code) {
  std::string_view s = trimSpace(datagram);
  if (!s.starts_with(kDiscoveryMagic)) return false;
  return equalFoldASCII(trimSpace(s.substr(kDiscoveryMagic.size())), code);
}

std::string discoveryReply(std::string_view code, int port) {
  return std::string(kDiscoveryMagic) + " " + std::string(code) + " " + std::to_string(port);
}

std::optional<int> parseDiscoveryReply(std::string_view datagram, std::string_view code) {
  std::vector<std::string_view> fields;
  std::string_view s = trimSpace(datagram);
  // Stops after three fields, so text after the port is ignored; a run of spaces counts as one
  // separator because the rest is trimmed each time.
  while (!s.empty() && fields.size() < 3) {
    std::size_t end = 0;
    while (end < s.size() && !isSpaceASCII(s[end])) ++end;
    fields.push_back(s.substr(0, end));
    s = trimSpace(s.substr(end));
  }
  if (fields.size() < 3 || fields[0] != kDiscoveryMagic || !equalFoldASCII(fields[1], code))
    return std::nullopt;
  int port = 0;
  auto [p, ec] = std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), port);
  // The number must fill the whole field: 4760x stops at the x and is refused, as is a value too
  // large for int.
  if (ec != std::errc() || p != fields[2].data() + fields[2].size()) return std::nullopt;
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace omb

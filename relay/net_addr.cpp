#include "relay/net_addr.h"

#include <charconv>

#include <boost/asio/ip/address.hpp>

#include "common/text.h"

namespace omb::relay {

namespace ip = boost::asio::ip;

namespace {

std::optional<ip::address> parseIP(std::string_view text) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::address(ip::make_address_v4(ip::v4_mapped, a.to_v6()));
  return a;
}

// The bytes come in network order, so a prefix can be compared from the first byte onwards.
std::vector<std::uint8_t> addrBytes(const ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

}  // namespace

std::optional<AddrBlock> parseAddrBlock(std::string_view text) {
  text = trimSpace(text);
  std::string_view ipPart = text;
  std::optional<int> prefix;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    ipPart = text.substr(0, slash);
    auto num = text.substr(slash + 1);
    int n = -1;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
    if (num.empty() || ec != std::errc() || p != num.data() + num.size()) return std::nullopt;
    prefix = n;
  }
  auto a = parseIP(ipPart);
  if (!a) return std::nullopt;
  AddrBlock b{addrBytes(*a), 0};
  // 32 for IPv4 and 128 for IPv6. It is also the default prefix, so a bare address matches only
  // itself.
  int maxBits = int(b.bytes.size() * 8);
  b.prefix = prefix.value_or(maxBits);
  if (b.prefix < 0 || b.prefix > maxBits) return std::nullopt;
  return b;
}

std::optional<std::vector<AddrBlock>> parseAddrBlocks(std::string_view text, std::string* bad) {
  std::vector<AddrBlock> out;
  while (true) {
    auto comma = text.find(',');
    auto item = trimSpace(text.substr(0, comma));
    if (!item.empty()) {
      auto b = parseAddrBlock(item);
      if (!b) {
        if (bad) *bad = std::string(item);
        return std::nullopt;
      }
      out.push_back(std::move(*b));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

bool addrInBlocks(std::string_view ipTextIn, const std::vector<AddrBlock>& blocks) {
  auto a = parseIP(ipTextIn);
  if (!a) return false;
  auto bytes = addrBytes(*a);
  for (const auto& b : blocks) {
    // Addresses of different families don't match, and this check also keeps the byte loop inside
    // both arrays.
    if (b.bytes.size() != bytes.size()) continue;
    int bits = b.prefix;
    bool match = true;
    for (std::size_t i = 0; bits > 0 && match; ++i, bits -= 8) {
      std::uint8_t mask = bits >= 8 ? 0xFF : std::uint8_t(0xFF << (8 - bits));
      match = (bytes[i] & mask) == (b.bytes[i] & mask);
    }
    if (match) return true;
  }
  return false;
}

std::string clientAddress(const std::optional<std::string>& forwardedFor, std::string_view peerIP,
                          const ClientAddrRule& rule) {
  if (rule.readForwardedFor && forwardedFor && !forwardedFor->empty() &&
      addrInBlocks(peerIP, rule.trustedProxies)) {
    std::string_view xff = *forwardedFor;
    auto comma = xff.find(',');
    if (comma != std::string_view::npos && comma > 0) return std::string(trimSpace(xff.substr(0, comma)));
    return std::string(trimSpace(xff));
  }
  return std::string(peerIP);
}

std::optional<HostPort> splitHostPort(std::string_view addr, std::string* err) {
  auto fail = [&](std::string_view why) -> std::optional<HostPort> {
    if (err) *err = "address " + std::string(addr) + ": " + std::string(why);
    return std::nullopt;
  };
  auto last = addr.rfind(':');
  if (last == std::string_view::npos) return fail("missing port in address");
  HostPort hp;
  if (!addr.empty() && addr[0] == '[') {
    auto end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    // The last colon must directly follow the bracket: in "[::1]:80" the bracket is at 4 and the
    // colon at 5.
    if (end + 1 != last) return fail(addr[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    hp.host = std::string(addr.substr(1, end - 1));
  } else {
    hp.host = std::string(addr.substr(0, last));
    // An IPv6 host needs brackets: "::1:80" leaves the host "::1" and is refused. ":8080" passes
    // with an empty host.
    if (hp.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (hp.host.find_first_of("[]") != std::string::npos) return fail("unexpected '[' or ']' in address");
  hp.port = std::string(addr.substr(last + 1));
  return hp;
}

std::string ipText(const std::string& asioText) {
  auto a = parseIP(asioText);
  if (!a) return asioText;
  return a->to_string();
}

}  // namespace omb::relay

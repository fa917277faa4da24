/*
 * Decides whether a server setting means automatic mode, formats it for display, and searches the
 * local network for the host. discoverLAN sends one query to each broadcast target on each port of
 * the range, then reads datagrams until one is a valid reply for the code or the time runs out.
 * The sockets and interface list come from the platform layer, with addresses as host-order
 * integers.
 */
#include "viewer/discover/discover.h"

#include <algorithm>

#include "common/discovery.h"
#include "common/server_url.h"

namespace omb::viewer {

bool autoServer(std::string_view server) { return isLocalServer(server); }

std::string displayServer(std::string_view server) {
  if (autoServer(server)) return "自动发现（同网络直连，无需服务器）";
  std::string s(server);
  if (s.starts_with("http://")) s.erase(0, 7);
  if (s.starts_with("https://")) s.erase(0, 8);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

namespace {

std::string dotted(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

// The address of dotted text of four decimal bytes.
std::optional<std::uint32_t> parseDotted(std::string_view s) {
  std::uint32_t out = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::uint32_t v = 0;
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) v = v * 10 + std::uint32_t(s[i++] - '0');
    if (i == start || v > 255) return std::nullopt;
    out = out << 8 | v;
    // The first three numbers must be followed by a dot, which i++ consumes. After the fourth, the
    // short circuit leaves i alone and the check below rejects trailing text.
    if (++parts < 4 && (i >= s.size() || s[i++] != '.')) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

}  // namespace

std::vector<std::string> broadcastTargetsFrom(
    const std::optional<std::vector<InterfaceAddr>>& ifaces) {
  std::vector<std::string> out;
  out.reserve(6);
  auto add = [&](std::string t) {
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  };
  add("127.0.0.1");
  add("255.255.255.255");
  if (!ifaces) return out;
  for (const auto& i : *ifaces) {
    if ((i.addr >> 24) == 127) continue;            // loopback
    if ((i.addr >> 16) == ((169u << 8) | 254)) continue;  // link-local
    add(dotted(i.addr | ~i.mask));
  }
  return out;
}

std::vector<std::string> broadcastTargets() { return broadcastTargetsFrom(localInterfaces()); }

std::optional<std::string> discoverLAN(std::string_view code, std::chrono::milliseconds timeout,
                                       int firstPort, int lastPort) {
  auto sock = openDiscoverySocket();
  if (!sock) return std::nullopt;
  std::string query = discoveryQuery(code);
  for (const auto& t : broadcastTargets()) {
    auto to = parseDotted(t);
    if (!to) continue;
    for (int port = firstPort; port <= lastPort; ++port) sock->sendTo(*to, std::uint16_t(port), query);
  }

  // The clock starts once the queries are sent. A datagram that is no valid reply does not restart
  // it, as each wait gets only the time left.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto d = sock->receive(left);
    if (!d) return std::nullopt;
    // The address is the datagram's sender, but the port is the one named in the reply.
    if (auto port = parseDiscoveryReply(d->data, code)) return dotted(d->from) + ":" + std::to_string(*port);
  }
}

}  // namespace omb::viewer

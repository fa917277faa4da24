/*
 * Turns the viewer's ICE candidates into guesses at further ports. Candidate lines are parsed into
 * address, port and type, a plan picks one public address and some anchor ports, and a batch is
 * built from the ports around each anchor. Nothing is kept between calls: the caller passes in the
 * ports already tried, so a later pass yields only new ones.
 */
#include "host/p2p/port_predict.h"

#include <charconv>
#include <sstream>

#include "common/text.h"

namespace omb::host {

namespace {

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !space(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The limit of 12 digits keeps the value within long long. from_chars accepts a minus but no plus,
// so a plus is skipped.
bool parseInt(std::string_view s, long long& v) {
  if (s.empty()) return false;
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  for (std::size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  if (s.size() - i > 12) return false;
  auto r = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

std::optional<candParts> parseCandLine(std::string_view text) {
  auto f = fields(text);
  // Example: "x 1 udp 1 ADDR 40000 typ host" has eight fields: 4 is the address, 5 the port, 6 the
  // word "typ" and 7 the type.
  if (f.size() <= 7 || f[6] != "typ") return std::nullopt;
  long long port = 0;
  if (!parseInt(f[5], port) || port < 1 || port > 65535) return std::nullopt;
  return candParts{std::string(f[4]), int(port), std::string(f[7])};
}

// Returns the first match in the SDP, or an empty string. Trimming also removes the CR of CRLF
// line ends.
std::string attrValue(std::string_view sdp, std::string_view prefix) {
  std::size_t start = 0;
  while (start <= sdp.size()) {
    std::size_t end = sdp.find('\n', start);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = trimSpace(sdp.substr(start, end - start));
    if (line.substr(0, prefix.size()) == prefix)
      return std::string(trimSpace(line.substr(prefix.size())));
    start = end + 1;
  }
  return {};
}

bool isLocalOnlyAddr(std::string_view addr) {
  // An empty address counts as local, so it is never chosen as the public one.
  if (addr.empty()) return true;
  std::string low = lowerASCII(addr);
  auto starts = [&](std::string_view p) { return low.rfind(p, 0) == 0; };
  if (low.size() >= 6 && low.compare(low.size() - 6, 6, ".local") == 0) return true;
  if (starts("10.") || starts("192.168.") || starts("127.") || starts("169.254.")) return true;
  if (starts("172.")) {
    // Tests the second number of the address: 20 lies within 16 to 31 and is local, 32 is not.
    std::size_t dot = low.find('.', 4);
    long long v = 0;
    if (parseInt(std::string_view(low).substr(4, dot == std::string::npos ? std::string::npos : dot - 4), v) &&
        v >= 16 && v <= 31)
      return true;
  }
  return starts("fe80:") || starts("fc") || starts("fd");
}

// Ports of srflx candidates become anchors before host ports, so the cut to kMaxAnchors drops host
// ports first. Example: host 50000, srflx 40000 and host 40000 give anchors 40000, 50000.
predictPlan planFromCands(const std::vector<candParts>& cands, const std::string& ufrag,
                          std::string mid) {
  predictPlan plan;
  plan.ufrag = ufrag;
  plan.mid = mid.empty() ? "0" : std::move(mid);
  std::set<int> used;
  std::vector<int> hostPorts;
  for (const auto& c : cands) {
    if (c.typ == "host") {
      if (c.port > 0 && !used.count(c.port)) hostPorts.push_back(c.port);
    } else if (c.typ == "srflx") {
      if (plan.pubIP.empty() && !isLocalOnlyAddr(c.addr)) plan.pubIP = c.addr;
      if (c.port > 0 && !used.count(c.port)) {
        used.insert(c.port);
        plan.anchors.push_back(c.port);
      }
    }
  }
  // Without a usable srflx address, a host candidate that has a public address serves instead.
  if (plan.pubIP.empty())
    for (const auto& c : cands)
      if (c.typ == "host" && !isLocalOnlyAddr(c.addr)) {
        plan.pubIP = c.addr;
        break;
      }
  for (int p : hostPorts)
    if (!used.count(p)) {
      used.insert(p);
      plan.anchors.push_back(p);
    }
  if (plan.anchors.size() > kMaxAnchors) plan.anchors.resize(kMaxAnchors);
  return plan;
}

predictBatch buildPredictCands(const predictPlan& plan, int spread, const std::set<int>& injected) {
  predictBatch out;
  if (plan.pubIP.empty() || plan.anchors.empty() || spread < 1) return out;
  std::set<int> made;
  for (int anchor : plan.anchors)
    for (int off = -spread; off <= spread; ++off) {
      if (off == 0) continue;
      int p = anchor + off;
      // Example: anchor 1025 with spread 2 skips 1023 and yields 1024, 1026 and 1027. `made`
      // removes ports shared by neighbouring anchors.
      if (p < 1024 || p > 65535 || injected.count(p) || made.count(p)) continue;
      made.insert(p);
      // The second "1" is the ICE priority, which ranks these guesses below normal candidates.
      std::string text = "candidate:pred" + std::to_string(p) + " 1 udp 1 " + plan.pubIP + " " +
                         std::to_string(p) + " typ host generation 0";
      if (!plan.ufrag.empty()) text += " ufrag " + plan.ufrag;
      rtc::IceCandidate c;
      c.candidate = std::move(text);
      if (!plan.mid.empty()) c.sdpMid = plan.mid;
      c.sdpMLineIndex = 0;
      if (!plan.ufrag.empty()) c.usernameFragment = plan.ufrag;
      out.cands.push_back(std::move(c));
      out.ports.push_back(p);
    }
  return out;
}

std::string formatPorts(const std::vector<int>& ports) {
  std::string s = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i) s += ' ';
    s += std::to_string(ports[i]);
  }
  return s + "]";
}

}  // namespace omb::host

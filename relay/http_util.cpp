/*
 * Decodes percent-escaped query and path text and checks WebSocket upgrade requests before the
 * handshake. One decoder serves both query and path, with a flag that decides whether '+' becomes
 * a space; a malformed escape makes it yield nothing, so each caller picks its own fallback. The
 * upgrade check stops at the first failed test, so the order of the tests decides which status a
 * client sees. No state is kept between calls.
 */
#include "relay/http_util.h"

#include "common/text.h"

namespace omb::relay {

namespace http = boost::beast::http;

namespace {

std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both hex digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 refuses it, while
      // "%41" passes and becomes 'A'.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = hexValue(s[i + 1]), l = hexValue(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out.push_back(char(h << 4 | l));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Does any comma-separated token of any `name` header equal `value` (ASCII case folded)?
bool tokenListContains(const Request& req, std::string_view name, std::string_view value) {
  // Beast keeps fields of equal name next to each other, so walking on while the name matches
  // covers a header sent several times.
  for (auto it = req.find(name); it != req.end() && equalFoldASCII(it->name_string(), name); ++it) {
    std::string_view v = it->value();
    while (true) {
      auto comma = v.find(',');
      if (equalFoldASCII(trimSpace(v.substr(0, comma)), value)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool validChallengeKey(std::string_view key) {
  // base64 of 16 bytes: 22 characters and "==".
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> queryUnescape(std::string_view s) { return unescape(s, true); }

std::string queryGet(std::string_view q, std::string_view key) {
  while (!q.empty()) {
    auto amp = q.find('&');
    auto pair = q.substr(0, amp);
    // The rest is cut off before the first continue below; otherwise a skipped pair would be
    // looked at forever.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto k = unescape(pair.substr(0, eq), true);
    if (!k) continue;
    // A pair without '=' counts as a key with an empty value, which the caller can't tell from a
    // missing key.
    std::optional<std::string> v = eq == std::string_view::npos ? std::string() : unescape(pair.substr(eq + 1), true);
    if (!v) continue;
    if (*k == key) return *v;
  }
  return {};
}

Target splitTarget(std::string_view target) {
  // Absolute form "http://host/path?query".
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && equalFoldASCII(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      auto slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  Target t;
  auto q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  if (q != std::string_view::npos) t.rawQuery = std::string(target.substr(q + 1));
  auto p = unescape(rawPath, false);
  // A bad escape keeps the path as it came: "/a%zz" stays "/a%zz".
  t.path = p ? *p : std::string(rawPath);
  return t;
}

std::optional<int> upgradeRefusal(const Request& req, std::string_view allowedOrigin) {
  if (!tokenListContains(req, "Connection", "upgrade")) return 400;
  if (!tokenListContains(req, "Upgrade", "websocket")) return 400;
  if (req.method() != http::verb::get) return 405;
  if (!tokenListContains(req, "Sec-Websocket-Version", "13")) return 400;
  if (allowedOrigin != "*") {
    auto it = req.find(http::field::origin);
    std::string_view origin = it == req.end() ? std::string_view() : std::string_view(it->value());
    if (!origin.empty() && origin != allowedOrigin) return 403;
  }
  auto key = req.find(http::field::sec_websocket_key);
  if (key == req.end() || !validChallengeKey(key->value())) return 400;
  return std::nullopt;
}

}  // namespace omb::relay

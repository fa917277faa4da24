#include "common/turn_server.h"

namespace omb {

namespace {

std::string uriEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string turnURI(const TurnServer& t) {
  std::string_view url = t.url;
  std::string_view scheme;
  for (std::string_view s : {"turns:", "turn:"})
    if (url.starts_with(s)) {
      scheme = s.substr(0, s.size() - 1);
      break;
    }
  if (scheme.empty()) return {};
  url.remove_prefix(scheme.size() + 1);
  if (url.starts_with("//")) url.remove_prefix(2);
  if (url.empty() || url[0] == '?' || url[0] == ':' || url[0] == '/' || url.find('@') != std::string_view::npos)
    return {};
  for (char c : url)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return {};
  return std::string(scheme) + "://" + uriEscape(t.username) + ":" + uriEscape(t.credential) + "@" +
         std::string(url);
}

std::optional<TurnServer> turnFromMessage(const Json& msg) {
  constexpr std::size_t kMaxField = 512;
  if (!msg.is_object()) return std::nullopt;
  auto it = msg.find("turn");
  if (it == msg.end() || !it->is_object()) return std::nullopt;
  TurnServer t{strField(*it, "url"), strField(*it, "username"), strField(*it, "credential")};
  for (const auto* f : {&t.url, &t.username, &t.credential})
    if (f->empty() || f->size() > kMaxField) return std::nullopt;
  if (turnURI(t).empty()) return std::nullopt;
  return t;
}

}  // namespace omb

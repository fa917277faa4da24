#include "common/web_assets.h"

#include "common/text.h"

namespace omb::web {

const WebAsset* findWebAsset(std::string_view path) {
  for (const WebAsset& a : webAssets())
    if (a.path == path) return &a;
  return nullptr;
}

std::span<const Header> webHeaders() {
  // 'self' in connect-src covers ws: and wss: to this same host and port.
  // WebCodecs and the canvas need blob: images; workers are not used.
  static const Header headers[] = {
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
       "connect-src 'self'; media-src 'self' blob:; base-uri 'none'; form-action 'none'; "
       "frame-ancestors 'none'"},
      {"Cache-Control", "no-cache"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
  };
  return headers;
}

bool etagMatches(std::string_view v, std::string_view etag) {
  while (!v.empty()) {
    auto comma = v.find(',');
    std::string_view tok = trimSpace(v.substr(0, comma));
    if (tok.starts_with("W/")) tok.remove_prefix(2);
    if (tok == "*" || tok == etag) return true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace omb::web

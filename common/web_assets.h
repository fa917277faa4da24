#pragma once
// The web viewer's files, compiled into the programs that serve it (the
// relay and the host's embedded signaling service). The table is generated
// from web/ at build time; it is immutable and may be read from any thread.
#include <span>
#include <string_view>

namespace omb::web {

struct WebAsset {
  std::string_view path;         // served path: "/" for the page, "/app/main.js" ...
  std::string_view contentType;  // "text/javascript; charset=utf-8" ...
  std::string_view etag;         // quoted, changes with the content
  std::string_view body;
};

// Every file, in the order they were listed to the build.
std::span<const WebAsset> webAssets();

// The file served at exactly `path`, or null: only the page's own paths
// match, so every other path keeps its answer.
const WebAsset* findWebAsset(std::string_view path);

// Headers every web-viewer answer carries: a strict Content-Security-Policy
// (scripts and styles only from this origin, no inline code, no framing) and
// the usual hardening. Cache-Control "no-cache" with the entity tag lets a
// browser revalidate cheaply and never run a stale script after an update.
struct Header {
  std::string_view name;
  std::string_view value;
};
std::span<const Header> webHeaders();

// Does an If-None-Match header value name `etag` (or "*")?
bool etagMatches(std::string_view ifNoneMatch, std::string_view etag);

}  // namespace omb::web

#pragma once
// The JSON headers of media messages, written by hand so that their text is
// exactly this form (no spaces, this key order) whatever the JSON library does.
#include <cstdint>
#include <optional>
#include <string>

namespace omb::video {

// Kind 1, a whole JPEG frame.
std::string frameHeader(int w, int h, int sw, int sh, int cx, int cy, std::int64_t ts, int q);
// Kind 3, a JPEG or PNG tile.
std::string tileHeader(int x, int y, int cw, int ch, int tw, int th, std::int64_t ts, bool last, bool png);
// Kind 4, an H.264 access unit; `it` is the viewer's last input time stamp when known.
// `cs` is "avc1.xxxxxx" or empty and never needs escaping.
std::string h264Header(int w, int h, int sw, int sh, int cx, int cy, std::int64_t ts, bool key,
                       const std::string& cs, std::int64_t seq, std::optional<std::int64_t> it);

}  // namespace omb::video

/*
 * Formats the JSON headers of media messages directly from their values; doubled braces in the
 * format strings come out as single ones.
 */
#include "host/video/media_header.h"

#include <fmt/format.h>

namespace omb::video {

std::string frameHeader(int w, int h, int sw, int sh, int cx, int cy, std::int64_t ts, int q) {
  return fmt::format(R"({{"w":{},"h":{},"sw":{},"sh":{},"cx":{},"cy":{},"ts":{},"q":{},"full":1}})", w, h,
                     sw, sh, cx, cy, ts, q);
}

std::string tileHeader(int x, int y, int cw, int ch, int tw, int th, std::int64_t ts, bool last, bool png) {
  // The flags are turned into 1 or 0 first, since fmt would print a bool as true or false.
  return fmt::format(R"({{"x":{},"y":{},"cw":{},"ch":{},"tw":{},"th":{},"ts":{},"last":{},"png":{}}})", x, y,
                     cw, ch, tw, th, ts, last ? 1 : 0, png ? 1 : 0);
}

std::string h264Header(int w, int h, int sw, int sh, int cx, int cy, std::int64_t ts, bool key,
                       const std::string& cs, std::int64_t seq, std::optional<std::int64_t> it) {
  std::string s = fmt::format(R"({{"w":{},"h":{},"sw":{},"sh":{},"cx":{},"cy":{},"ts":{},"key":{},"cs":"{}","seq":{})",
                              w, h, sw, sh, cx, cy, ts, key ? 1 : 0, cs, seq);
  // An unknown `it` leaves the key out altogether, so the closing brace is added only afterwards.
  if (it) s += fmt::format(R"(,"it":{})", *it);
  s += '}';
  return s;
}

}  // namespace omb::video

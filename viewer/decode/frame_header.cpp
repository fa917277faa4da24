/*
 * Splits a binary media message into a typed header and its payload. parseHdr checks the framing,
 * parses the JSON and copies the known keys; a missing key becomes 0, so callers must range-check
 * sizes before using them.
 */
#include "viewer/decode/frame_header.h"

#include <limits>

#include "common/log.h"
#include "common/media.h"
#include "common/message.h"

namespace omb::viewer {
namespace {

std::int64_t field(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  return numInt(o, key);
}

int field32(const Json& o, const char* key) {
  std::int64_t v = field(o, key);
  // Saturates instead of wrapping: 4294967297 becomes 2147483647, which a size check rejects,
  // whereas a plain cast would give a plausible 1.
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return int(v);
}

}  // namespace

std::optional<ParsedFrame> parseHdr(ByteView msg) {
  if (msg.size() <= 4) return std::nullopt;
  std::uint32_t n = getU32(msg.data() + 1);
  // The 5 is the kind byte plus four length bytes: with n = 100 the message needs at least 105
  // bytes, and exactly 105 gives an empty payload.
  if (n < 1 || n > kMaxMediaHeader || msg.size() < std::size_t(n) + 5) return std::nullopt;
  auto obj = parseObject(asText(msg.subspan(5, n)));
  if (!obj) {
    logf("帧头解析失败 n={}", n);
    return std::nullopt;
  }
  ParsedFrame f;
  FrameHdr& h = f.hdr;
  h.W = field32(*obj, "w");
  h.H = field32(*obj, "h");
  h.SW = field32(*obj, "sw");
  h.SH = field32(*obj, "sh");
  h.CX = field32(*obj, "cx");
  h.CY = field32(*obj, "cy");
  h.TS = field(*obj, "ts");
  h.Key = field32(*obj, "key");
  h.Seq = field(*obj, "seq");
  h.It = field(*obj, "it");
  h.X = field32(*obj, "x");
  h.Y = field32(*obj, "y");
  h.CW = field32(*obj, "cw");
  h.CH = field32(*obj, "ch");
  h.TW = field32(*obj, "tw");
  h.TH = field32(*obj, "th");
  h.Last = field32(*obj, "last");
  h.PNG = field32(*obj, "png");
  h.Q = field32(*obj, "q");
  h.Full = field32(*obj, "full");
  f.payload = msg.subspan(5 + std::size_t(n));
  return f;
}

}  // namespace omb::viewer

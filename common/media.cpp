/*
 * Packs and unpacks the two binary layouts. The parsers check the length field against the message
 * before slicing, and the payload or data they return points into the caller's buffer, which must
 * outlive it.
 */
#include "common/media.h"

#include "common/message.h"

namespace omb {

Bytes buildMedia(std::uint8_t kind, std::string_view header, ByteView payload) {
  Bytes out;
  out.reserve(5 + header.size() + payload.size());
  out.push_back(kind);
  putU32(out, std::uint32_t(header.size()));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<MediaView> parseMedia(ByteView msg, std::size_t maxHeader) {
  if (msg.size() < 5) return std::nullopt;
  std::size_t n = getU32(msg.data() + 1);
  // With a 2-byte header and 3 bytes of payload the message has 10 bytes, and the payload starts
  // at 7.
  if (n < 1 || n > maxHeader || msg.size() < n + 5) return std::nullopt;
  return MediaView{msg[0], asText(msg.subspan(5, n)), msg.subspan(5 + n)};
}

Bytes buildFileChunk(std::string_view id, ByteView data) {
  // An id that is not valid UTF-8 cannot be encoded; the chunk then carries {} and parses back
  // with an empty id.
  std::string header = encodeJSON(Json{{"id", std::string(id)}}).value_or("{}");
  Bytes out;
  out.reserve(3 + header.size() + data.size());
  out.push_back(kKindFileChunk);
  putU16(out, std::uint16_t(header.size()));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::optional<FileChunkView> parseFileChunk(ByteView msg) {
  if (msg.size() <= 2 || msg[0] != kKindFileChunk) return std::nullopt;
  std::size_t n = getU16(msg.data() + 1);
  if (msg.size() < 3 + n) return std::nullopt;
  FileChunkView v;
  if (auto h = parseObject(asText(msg.subspan(3, n)))) v.id = strField(*h, "id");
  v.data = msg.subspan(3 + n);
  return v;
}

}  // namespace omb

#pragma once
// Binary message layouts shared by host and viewer: the media message
// (kind byte, 32-bit header length, JSON header, payload) and the file chunk
// (kind 2, 16-bit header length, {"id":...}, data).
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace omb {

enum MediaKind : std::uint8_t {
  kKindFrame = 1,
  kKindFileChunk = 2,
  kKindTile = 3,
  kKindH264 = 4,
  kKindProbe = 9,
  kKindFragment = 0xFE,
};

// Largest header the viewer accepts.
inline constexpr std::size_t kMaxMediaHeader = 4096;

Bytes buildMedia(std::uint8_t kind, std::string_view header, ByteView payload);

struct MediaView {
  std::uint8_t kind = 0;
  std::string_view header;
  ByteView payload;
};

// Header length must be 1..maxHeader and fit in the message.
std::optional<MediaView> parseMedia(ByteView msg, std::size_t maxHeader = kMaxMediaHeader);

// Upload chunks carry at most this much file data.
inline constexpr std::size_t kUploadChunkData = 49152;

Bytes buildFileChunk(std::string_view id, ByteView data);

struct FileChunkView {
  std::string id;  // empty when the header is not valid JSON: matches no transfer
  ByteView data;
};

// Nothing for messages of 2 bytes or less, another first byte, or a header
// longer than the message.
std::optional<FileChunkView> parseFileChunk(ByteView msg);

}  // namespace omb

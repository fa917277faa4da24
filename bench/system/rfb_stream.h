#pragma once
// What a remote-framebuffer server sends after the handshake, delimited
// message by message and rectangle by rectangle without decompressing:
// enough to count updates and bytes, and to read the colour of a rectangle
// whose data says it plainly (fills, raw pixels, short uncompressed data).
// The client asks for 32 bits per pixel, depth 24, red at bit 16, little
// endian, so compact pixels are three bytes of red, green, blue.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"

namespace omb::rfb {

enum Encoding : std::int32_t {
  kRaw = 0,
  kCopyRect = 1,
  kTight = 7,
  kZrle = 16,
  kQualityLevel8 = -24,
  kCursor = -239,
  kLastRect = -224,
  kDesktopSize = -223,
  kCompressLevel2 = -254,
};

enum MessageType : int { kFramebufferUpdate = 0, kColourMap = 1, kBell = 2, kCutText = 3 };

// Where the bytes come from: a socket, or a test's buffer.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Exactly n bytes into dst, or why not.
  virtual Result<void> read(std::uint8_t* dst, std::size_t n) = 0;
};

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  std::int32_t encoding = 0;
  // 0xRRGGBB of its top-left pixel when the data gives it without inflating.
  std::optional<std::uint32_t> rgb;
};

struct ServerMessage {
  int type = 0;
  std::vector<Rect> rects;  // pseudo-rectangles included
  std::size_t bytes = 0;    // on the wire, type byte included
};

// A Tight compact length: one to three bytes, seven bits each but the last.
Result<std::size_t> readCompactLength(ByteSource& in);

Result<ServerMessage> readServerMessage(ByteSource& in);

// Client messages.
Bytes setPixelFormat32();
Bytes setEncodings(const std::vector<std::int32_t>& encodings);
Bytes updateRequest(bool incremental, int x, int y, int w, int h);
Bytes pointerEvent(int buttons, int x, int y);

}  // namespace omb::rfb

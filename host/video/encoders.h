#pragma once
// JPEG (TurboJPEG, 4:2:0) and PNG (libspng, fastest level, no filtering)
// encoders that write into caller-owned buffers reused from frame to frame.
// Not thread-safe: one encoder per stream, used under the stream's encoder lock.
#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.h"

namespace omb::video {

enum class PixelOrder { BGRX, RGBA };

class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // Encodes w × h pixels with `pitch` bytes per row. The JPEG file stays in
  // the encoder's buffer until the next call; nothing on failure.
  std::optional<ByteView> encode(const std::uint8_t* pixels, int w, int h, int pitch, PixelOrder order,
                                 int quality);

 private:
  void* handle_ = nullptr;
  unsigned char* buf_ = nullptr;  // owned by TurboJPEG, grown by it
  unsigned long cap_ = 0;
};

// PNG of an RGBA picture (alpha dropped): indexed at 1 to 8 bits when it has
// at most 256 colours, else 8-bit truecolour. `rgb` is scratch.
bool encodePNG(const std::uint8_t* rgba, int w, int h, std::vector<std::uint8_t>& out,
               std::vector<std::uint8_t>& rgb);

}  // namespace omb::video

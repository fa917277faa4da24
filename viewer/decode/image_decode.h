#pragma once
// JPEG (TurboJPEG) and PNG (libspng) decoding into BGRA pixels.
#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace omb::viewer {

struct ImageSize {
  int width = 0, height = 0;
};

// Reads the size of a JPEG; error text on failure. Thread-safe.
std::string jpegSize(ByteView jpeg, ImageSize& out);

// Decodes a JPEG of exactly size `sz` into `dst` (stride bytes per row).
// 4:2:0 chroma is replicated, not interpolated, so the result is the
// fixed-point conversion of ycbcrToBGRA within ±1. Thread-safe.
std::string decodeJpegInto(ByteView jpeg, ImageSize sz, std::uint8_t* dst, std::size_t stride);

// A whole picture into a fresh BGRA buffer; sides above 8192 are refused.
struct BgraImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // width*height*4
};
std::string decodeJpeg(ByteView jpeg, BgraImage& out);
std::string decodePng(ByteView png, BgraImage& out);

// The reference Y'CbCr 4:2:0 conversion in 16.16 fixed point.
void ycbcrToBGRA(std::uint8_t* dst, std::size_t stride, const std::uint8_t* y, int yStride,
                 const std::uint8_t* cb, const std::uint8_t* cr, int cStride, int width,
                 int height);

// Straight RGBA8 to BGRA with alpha premultiplied; alpha 0 gives all zero.
void imageToBGRA(std::uint8_t* dst, std::size_t stride, const std::uint8_t* rgba,
                 std::size_t rgbaStride, int width, int height);

}  // namespace omb::viewer

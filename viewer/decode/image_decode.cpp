/*
 * Decodes JPEG through TurboJPEG and PNG through libspng into tightly packed BGRA, and converts
 * raw pixel layouts to BGRA. The decoders return failures as text, and an empty string means
 * success. JPEG takes two steps, jpegSize and then decodeJpegInto, so a caller can check the size
 * and supply its own buffer; decodeJpeg joins them for callers that want a new picture. PNG is
 * decoded to RGBA first and then passed through imageToBGRA.
 */
#include "viewer/decode/image_decode.h"

#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <memory>

#include "viewer/decode/canvas.h"

namespace omb::viewer {
namespace {

// TurboJPEG handles are not shareable between threads; frames arrive on the
// WebSocket reader and on data-channel threads.
struct TjHandle {
  tjhandle h = tjInitDecompress();
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
};

tjhandle tj() {
  // Made on a thread's first decode and destroyed when that thread ends.
  thread_local TjHandle handle;
  return handle.h;
}

std::string tjError(tjhandle h) {
  const char* e = tjGetErrorStr2(h);
  return e ? e : "jpeg error";
}

bool sideOK(int v) { return v >= 1 && v <= kMaxCanvasSide; }

}  // namespace

std::string jpegSize(ByteView jpeg, ImageSize& out) {
  tjhandle h = tj();
  if (!h) return "jpeg decoder unavailable";
  if (jpeg.empty()) return "empty jpeg";
  int w = 0, hh = 0, sub = 0, cs = 0;
  if (tjDecompressHeader3(h, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &w, &hh, &sub,
                          &cs) != 0)
    return tjError(h);
  if (w < 1 || hh < 1) return "invalid JPEG header";
  out = {w, hh};
  return {};
}

// dst must hold stride * sz.height bytes, and sz should be what jpegSize returned for the same
// data, since nothing here checks either.
std::string decodeJpegInto(ByteView jpeg, ImageSize sz, std::uint8_t* dst, std::size_t stride) {
  tjhandle h = tj();
  if (!h) return "jpeg decoder unavailable";
  if (tjDecompress2(h, jpeg.data(), static_cast<unsigned long>(jpeg.size()), dst, sz.width,
                    int(stride), sz.height, TJPF_BGRA, TJFLAG_FASTUPSAMPLE) != 0)
    return tjError(h);
  return {};
}

std::string decodeJpeg(ByteView jpeg, BgraImage& out) {
  ImageSize sz;
  if (auto e = jpegSize(jpeg, sz); !e.empty()) return e;
  // Checked before allocating, because the size comes from the data itself; at the limit the
  // buffer is 8192 * 8192 * 4 bytes, 256 MiB.
  if (!sideOK(sz.width) || !sideOK(sz.height)) return "jpeg too large";
  out.width = sz.width;
  out.height = sz.height;
  out.pixels.assign(std::size_t(sz.width) * sz.height * 4, 0);
  return decodeJpegInto(jpeg, sz, out.pixels.data(), std::size_t(sz.width) * 4);
}

std::string decodePng(ByteView png, BgraImage& out) {
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
  if (!ctx) return "png decoder unavailable";
  // Bounds against decompression bombs: the canvas never exceeds 8192².
  spng_set_image_limits(ctx.get(), kMaxCanvasSide, kMaxCanvasSide);
  spng_set_chunk_limits(ctx.get(), 1 << 20, 4 << 20);
  spng_set_crc_action(ctx.get(), SPNG_CRC_USE, SPNG_CRC_USE);
  if (int rc = spng_set_png_buffer(ctx.get(), png.data(), png.size())) return spng_strerror(rc);
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr)) return spng_strerror(rc);
  std::size_t len = 0;
  if (int rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &len)) return spng_strerror(rc);
  std::vector<std::uint8_t> rgba(len);
  // The TRNS flag turns a PNG's tRNS transparency into alpha, which imageToBGRA then applies.
  if (int rc = spng_decode_image(ctx.get(), rgba.data(), len, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS))
    return spng_strerror(rc);
  int w = int(ihdr.width), h = int(ihdr.height);
  out.width = w;
  out.height = h;
  out.pixels.resize(std::size_t(w) * h * 4);
  imageToBGRA(out.pixels.data(), std::size_t(w) * 4, rgba.data(), std::size_t(w) * 4, w, h);
  return {};
}

void ycbcrToBGRA(std::uint8_t* dst, std::size_t stride, const std::uint8_t* y, int yStride,
                 const std::uint8_t* cb, const std::uint8_t* cr, int cStride, int width,
                 int height) {
  auto clamp = [](int v) { return std::uint8_t(std::clamp(v, 0, 255)); };
  for (int i = 0; i < height; ++i) {
    std::uint8_t* d = dst + std::size_t(i) * stride;
    const std::uint8_t* yr = y + std::size_t(i) * yStride;
    // Each chroma sample covers a 2×2 block, so rows 4 and 5 both read chroma row 2.
    const std::uint8_t* cbr = cb + std::size_t(i / 2) * cStride;
    const std::uint8_t* crr = cr + std::size_t(i / 2) * cStride;
    for (int j = 0; j < width; ++j) {
      // Fixed point with 16 fraction bits; each subtracted constant is 128 times the chroma
      // factors beside it, so neutral chroma leaves Y alone. Y=100, Cb=128, Cr=228 gives blue 100,
      // green 100-71=29 and red 100+140=240; with Cr=255 red would reach 278 and is clamped.
      int Y = yr[j], Cb = cbr[j / 2], Cr = crr[j / 2];
      // >> on negative ints rounds toward minus infinity (C++20).
      d[0] = clamp(Y + ((Cb * 116130 - 14864640) >> 16));
      d[1] = clamp(Y - ((Cb * 22554 + Cr * 46802 - 8877568) >> 16));
      d[2] = clamp(Y + ((Cr * 91881 - 11760768) >> 16));
      d[3] = 255;
      d += 4;
    }
  }
}

void imageToBGRA(std::uint8_t* dst, std::size_t stride, const std::uint8_t* rgba,
                 std::size_t rgbaStride, int width, int height) {
  for (int i = 0; i < height; ++i) {
    std::uint8_t* d = dst + std::size_t(i) * stride;
    const std::uint8_t* s = rgba + std::size_t(i) * rgbaStride;
    for (int j = 0; j < width; ++j, d += 4, s += 4) {
      std::uint32_t a = s[3];
      // Both shortcuts give what the general formula would, without its division.
      if (a == 0) {
        d[0] = d[1] = d[2] = d[3] = 0;
      } else if (a == 255) {
        d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = 255;
      } else {
        // 16-bit premultiplied colour, then its high byte.
        std::uint32_t a16 = a * 0x101;
        // The largest product, 65535 * 65535, still fits 32 unsigned bits. Colour 200 at alpha 128
        // gives 51400 * 32896 / 65535 = 25800, whose high byte is 100.
        auto pm = [&](std::uint8_t c) { return std::uint8_t(((c * 0x101u) * a16 / 0xffff) >> 8); };
        d[0] = pm(s[2]), d[1] = pm(s[1]), d[2] = pm(s[0]), d[3] = std::uint8_t(a);
      }
    }
  }
}

}  // namespace omb::viewer

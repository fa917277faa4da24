#include "host/video/encoders.h"

#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace omb::video {

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
  if (buf_) tjFree(buf_);
  if (handle_) tjDestroy(static_cast<tjhandle>(handle_));
}

std::optional<ByteView> JpegEncoder::encode(const std::uint8_t* pixels, int w, int h, int pitch,
                                            PixelOrder order, int quality) {
  if (!handle_ || !pixels || w <= 0 || h <= 0) return std::nullopt;
  quality = std::clamp(quality, 1, 100);
  // Worst-case buffer, grown only for larger pictures, so TurboJPEG never
  // reallocates behind our back.
  unsigned long need = tjBufSize(w, h, TJSAMP_420);
  if (need == 0 || need > 0x7fffffffUL) return std::nullopt;
  if (need > cap_) {
    if (buf_) tjFree(buf_);
    buf_ = tjAlloc(int(need));
    cap_ = buf_ ? need : 0;
    if (!buf_) return std::nullopt;
  }
  unsigned long size = cap_;
  int pf = order == PixelOrder::BGRX ? TJPF_BGRX : TJPF_RGBA;
  int rc = tjCompress2(static_cast<tjhandle>(handle_), pixels, w, pitch, h, pf, &buf_, &size, TJSAMP_420,
                       quality, TJFLAG_FASTDCT | TJFLAG_NOREALLOC);
  if (rc != 0) return std::nullopt;
  return ByteView(buf_, size);
}

bool encodePNG(const std::uint8_t* rgba, int w, int h, std::vector<std::uint8_t>& out,
               std::vector<std::uint8_t>& rgb) {
  out.clear();
  if (!rgba || w <= 0 || h <= 0) return false;
  std::size_t n = std::size_t(w) * std::size_t(h);
  rgb.resize(n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    rgb[3 * i] = rgba[4 * i];
    rgb[3 * i + 1] = rgba[4 * i + 1];
    rgb[3 * i + 2] = rgba[4 * i + 2];
  }
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  if (!ctx) return false;
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 1  /* fastest zlib level */);
  spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING);
  spng_ihdr ihdr{};
  ihdr.width = std::uint32_t(w);
  ihdr.height = std::uint32_t(h);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  spng_set_ihdr(ctx, &ihdr);
  int rc = spng_encode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  bool ok = false;
  if (rc == 0) {
    std::size_t len = 0;
    int err = 0;
    void* png = spng_get_png_buffer(ctx, &len, &err);
    if (png && err == 0) {
      auto* p = static_cast<std::uint8_t*>(png);
      out.assign(p, p + len);
      ok = true;
    }
    std::free(png);
  }
  spng_ctx_free(ctx);
  return ok;
}

}  // namespace omb::video

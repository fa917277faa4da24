/*
 * Fills raw pixel buffers and compresses them in memory, so a decoder test needs no image files.
 * The RGB from gradient goes straight into encodeJpeg, while encodePng expects four bytes per
 * pixel. Both encoders copy the library's buffer into Bytes and release it before returning.
 */
#pragma once
// Synthetic pictures for decoder tests and benchmarks.
#include <spng.h>
#include <turbojpeg.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "common/bytes.h"

namespace omb::viewer::test {

// RGB with smooth and sharp colour changes so chroma handling shows.
inline Bytes gradient(int w, int h) {
  Bytes rgb(std::size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = rgb.data() + (std::size_t(y) * w + x) * 3;
      // The last column reaches exactly 255: with w = 40, x = 39 gives 39 * 255 / 39. A width of 1
      // divides by 1 instead of 0.
      p[0] = std::uint8_t(x * 255 / (w > 1 ? w - 1 : 1));
      p[1] = std::uint8_t(y * 255 / (h > 1 ? h - 1 : 1));
      p[2] = std::uint8_t(((x / 7) + (y / 5)) % 2 ? 230 : 20);
    }
  return rgb;
}

inline Bytes encodeJpeg(const Bytes& rgb, int w, int h, int quality, int subsamp) {
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  // With buf null, TurboJPEG allocates the output itself, so tjFree must release it.
  tjCompress2(tj, rgb.data(), w, w * 3, h, TJPF_RGB, &buf, &len, subsamp, quality, 0);
  Bytes out(buf, buf + len);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

inline Bytes encodePng(const Bytes& rgba, int w, int h) {
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER),
                                                     spng_ctx_free);
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = std::uint32_t(w);
  ihdr.height = std::uint32_t(h);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx.get(), &ihdr);
  spng_encode_image(ctx.get(), rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  std::size_t len = 0;
  int rc = 0;
  void* p = spng_get_png_buffer(ctx.get(), &len, &rc);
  Bytes out(static_cast<std::uint8_t*>(p), static_cast<std::uint8_t*>(p) + len);
  // libspng hands ownership of the finished PNG to the caller.
  std::free(p);
  return out;
}

}  // namespace omb::viewer::test

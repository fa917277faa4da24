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

namespace {

// A picture of at most 256 colours as a palette and one index per pixel,
// rows packed at the smallest PNG depth that holds the palette (text and
// window edges usually have a handful): a third or less of the truecolour
// bytes before compression. False past 256 colours.
bool toPalette(const std::uint8_t* rgba, int w, int h, std::vector<std::uint32_t>& colours, int& depth,
               std::vector<std::uint8_t>& packed) {
  // Open addressing on the packed colour; empty slots hold kEmpty, which no
  // 24-bit colour equals.
  constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  constexpr std::size_t kSlots = 1024;  // a power of two, four times the most colours kept
  std::uint32_t keys[kSlots];
  std::uint8_t vals[kSlots];
  std::fill(std::begin(keys), std::end(keys), kEmpty);
  colours.clear();
  std::size_t n = std::size_t(w) * std::size_t(h);
  std::vector<std::uint8_t> index(n);
  std::uint32_t last = kEmpty;
  std::uint8_t lastIdx = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* px = rgba + 4 * i;
    std::uint32_t c = std::uint32_t(px[0]) << 16 | std::uint32_t(px[1]) << 8 | px[2];
    if (c != last) {
      std::size_t slot = (c * 2654435761u) >> 22 & (kSlots - 1);
      while (keys[slot] != kEmpty && keys[slot] != c) slot = (slot + 1) & (kSlots - 1);
      if (keys[slot] == kEmpty) {
        if (colours.size() == 256) return false;
        keys[slot] = c;
        vals[slot] = std::uint8_t(colours.size());
        colours.push_back(c);
      }
      last = c;
      lastIdx = vals[slot];
    }
    index[i] = lastIdx;
  }
  std::size_t k = colours.size();
  depth = k <= 2 ? 1 : k <= 4 ? 2 : k <= 16 ? 4 : 8;
  std::size_t rowBytes = (std::size_t(w) * std::size_t(depth) + 7) / 8;
  packed.assign(rowBytes * std::size_t(h), 0);
  int perByte = 8 / depth;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* src = index.data() + std::size_t(y) * std::size_t(w);
    std::uint8_t* dst = packed.data() + std::size_t(y) * rowBytes;
    for (int x = 0; x < w; ++x) {
      // Leftmost pixel in the high bits, as PNG packs them.
      int shift = (perByte - 1 - x % perByte) * depth;
      dst[x / perByte] |= std::uint8_t(src[x] << shift);
    }
  }
  return true;
}

}  // namespace

bool encodePNG(const std::uint8_t* rgba, int w, int h, std::vector<std::uint8_t>& out,
               std::vector<std::uint8_t>& rgb) {
  out.clear();
  if (!rgba || w <= 0 || h <= 0) return false;
  std::size_t n = std::size_t(w) * std::size_t(h);
  spng_ihdr ihdr{};
  ihdr.width = std::uint32_t(w);
  ihdr.height = std::uint32_t(h);
  std::vector<std::uint32_t> colours;
  int depth = 8;
  spng_plte plte{};
  if (toPalette(rgba, w, h, colours, depth, rgb)) {
    ihdr.color_type = SPNG_COLOR_TYPE_INDEXED;
    ihdr.bit_depth = std::uint8_t(depth);
    plte.n_entries = std::uint32_t(colours.size());
    for (std::size_t i = 0; i < colours.size(); ++i) {
      plte.entries[i].red = std::uint8_t(colours[i] >> 16);
      plte.entries[i].green = std::uint8_t(colours[i] >> 8);
      plte.entries[i].blue = std::uint8_t(colours[i]);
    }
  } else {
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    ihdr.bit_depth = 8;
    rgb.resize(n * 3);
    for (std::size_t i = 0; i < n; ++i) {
      rgb[3 * i] = rgba[4 * i];
      rgb[3 * i + 1] = rgba[4 * i + 1];
      rgb[3 * i + 2] = rgba[4 * i + 2];
    }
  }
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  if (!ctx) return false;
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 1  /* fastest zlib level */);
  spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING);
  spng_set_ihdr(ctx, &ihdr);
  if (ihdr.color_type == SPNG_COLOR_TYPE_INDEXED) spng_set_plte(ctx, &plte);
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

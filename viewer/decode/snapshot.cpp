/*
 * Turns the current canvas picture into a PNG file. The pixels are copied under canvas.mu,
 * swizzled from BGRA to RGBA, encoded in memory by libspng and then written to the path. The file
 * is opened only after encoding has succeeded, so an encoder error leaves an existing file as it
 * was. An empty string means success; other results are error text.
 */
#include <fcntl.h>
#include <spng.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "viewer/decode/canvas.h"
#include "viewer/decode/frame_decoder.h"

namespace omb::viewer {

std::string snapshot(Canvas& canvas, const std::string& path) {
  int w = 0, h = 0;
  std::vector<std::uint8_t> bgra;
  {
    std::lock_guard lk(canvas.mu);
    w = canvas.width;
    h = canvas.height;
    bgra = canvas.pixels;
  }
  // The cast makes the product std::size_t, not int: 1920x1080 needs 8294400 bytes.
  if (w < 1 || h < 1 || bgra.size() < std::size_t(w) * h * 4) return "暂无画面";
  std::vector<std::uint8_t> rgba(bgra.size());
  for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
    rgba[i] = bgra[i + 2];
    rgba[i + 1] = bgra[i + 1];
    rgba[i + 2] = bgra[i];
    rgba[i + 3] = 255;
  }
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER),
                                                     spng_ctx_free);
  if (!ctx) return "png encoder unavailable";
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = std::uint32_t(w);
  ihdr.height = std::uint32_t(h);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx.get(), &ihdr);
  if (int rc = spng_encode_image(ctx.get(), rgba.data(), rgba.size(), SPNG_FMT_PNG,
                                 SPNG_ENCODE_FINALIZE))
    return spng_strerror(rc);
  std::size_t len = 0;
  int rc = 0;
  // libspng hands this buffer to the caller, who must release it with free.
  std::unique_ptr<void, void (*)(void*)> png(spng_get_png_buffer(ctx.get(), &len, &rc), std::free);
  if (!png) return spng_strerror(rc);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return "open " + path + ": " + std::strerror(errno);
  const auto* p = static_cast<const std::uint8_t*>(png.get());
  std::size_t off = 0;
  while (off < len) {
    ssize_t n = ::write(fd, p + off, len - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The text is built before close, which may change errno.
      std::string e = "write " + path + ": " + std::strerror(errno);
      ::close(fd);
      return e;
    }
    off += std::size_t(n);
  }
  if (::close(fd) != 0) return "close " + path + ": " + std::strerror(errno);
  return {};
}

}  // namespace omb::viewer

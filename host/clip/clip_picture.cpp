/*
 * Recognises a picture file by its first bytes and decodes it to four bytes a pixel in BGRA order.
 * Both decoders read the header first and judge the size before they allocate pixels, so a small
 * file that claims huge sides costs little. Contexts sit in unique_ptrs with the library's own
 * free function, which covers every early return.
 */
#include "host/clip/clip_picture.h"

#include <spng.h>
#include <turbojpeg.h>

#include <memory>
#include <string>

namespace omb::clip {
namespace {

const Error kBadSize{"图片尺寸无效或过大"};

Error decodeError(const std::string& why) { return Error{"图片解码失败：" + why}; }

bool sideOK(long w, long h) { return w >= 1 && h >= 1 && w <= kMaxPictureSide && h <= kMaxPictureSide; }

bool isPng(ByteView b) {
  static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return b.size() >= 8 && std::equal(sig, sig + 8, b.data());
}

Result<host::ClipPicture> decodePng(ByteView png) {
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
  if (!ctx) return decodeError("out of memory");
  // Sizes are judged below, with our own message.
  spng_set_image_limits(ctx.get(), 1u << 24, 1u << 24);
  // Caps one chunk at 1 MiB and all stored chunks at 4 MiB, so that metadata cannot take unbounded
  // memory.
  spng_set_chunk_limits(ctx.get(), 1 << 20, 4 << 20);
  if (int rc = spng_set_png_buffer(ctx.get(), png.data(), png.size())) return decodeError(spng_strerror(rc));
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr)) return decodeError(spng_strerror(rc));
  if (!sideOK(long(ihdr.width), long(ihdr.height))) return kBadSize;
  std::size_t len = 0;
  if (int rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &len)) return decodeError(spng_strerror(rc));
  host::ClipPicture pic{int(ihdr.width), int(ihdr.height), Bytes(len)};
  // SPNG_DECODE_TRNS applies a tRNS chunk, so transparency kept outside the pixels reaches the
  // alpha byte.
  if (int rc = spng_decode_image(ctx.get(), pic.bgra.data(), len, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS))
    return decodeError(spng_strerror(rc));
  // The output asked of spng is RGBA; swapping the first and third byte makes it BGRA.
  for (std::size_t i = 0; i + 3 < len; i += 4) std::swap(pic.bgra[i], pic.bgra[i + 2]);
  return pic;
}

Result<host::ClipPicture> decodeJpeg(ByteView jpeg) {
  std::unique_ptr<void, int (*)(tjhandle)> h(tjInitDecompress(), tjDestroy);
  if (!h) return decodeError("out of memory");
  int w = 0, hh = 0, sub = 0, cs = 0;
  auto size = static_cast<unsigned long>(jpeg.size());
  if (tjDecompressHeader3(h.get(), jpeg.data(), size, &w, &hh, &sub, &cs) != 0)
    return decodeError(tjGetErrorStr2(h.get()));
  if (w <= 0 || hh <= 0) return decodeError("JPEG 头不完整");
  if (!sideOK(w, hh)) return kBadSize;
  host::ClipPicture pic{w, hh, Bytes(std::size_t(w) * std::size_t(hh) * 4)};
  // The row pitch of w * 4 leaves no padding, as the buffer size above assumes. JPEG has no alpha,
  // and TJPF_BGRA fills that byte with 255.
  if (tjDecompress2(h.get(), jpeg.data(), size, pic.bgra.data(), w, w * 4, hh, TJPF_BGRA, 0) != 0)
    return decodeError(tjGetErrorStr2(h.get()));
  return pic;
}

}  // namespace

Result<host::ClipPicture> decodePicture(ByteView file) {
  if (isPng(file)) return decodePng(file);
  if (file.size() >= 3 && file[0] == 0xFF && file[1] == 0xD8 && file[2] == 0xFF) return decodeJpeg(file);
  return decodeError("不是 PNG 或 JPEG 图片");
}

}  // namespace omb::clip

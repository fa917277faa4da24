/*
 * Converts text, pictures and file lists to and from clipboard byte blocks. The builders size or
 * append to a buffer and write each field low byte first; the readers check lengths and offsets
 * before they touch the data, and give an empty result or none when a check fails. Text and paths
 * share the same UTF-8 and UTF-16 conversions, which replace invalid input instead of failing.
 * Pictures are held top row first here and turned over for the bottom-up rows of a DIB.
 */
#include "host/clip/clip_blocks.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

namespace omb::clip {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr int kMaxSide = 16384;

// Puts the value together byte by byte, so neither alignment nor the machine's byte order matters.
// The caller must have checked that at + 1 is inside the block (at + 3 for u32At).
std::uint32_t u16At(ByteView b, std::size_t at) { return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8; }
std::uint32_t u32At(ByteView b, std::size_t at) { return u16At(b, at) | u16At(b, at + 2) << 16; }

void put16(Bytes& out, std::size_t at, std::uint32_t v) {
  out[at] = std::uint8_t(v);
  out[at + 1] = std::uint8_t(v >> 8);
}
void put32(Bytes& out, std::size_t at, std::uint32_t v) {
  put16(out, at, v & 0xFFFF);
  put16(out, at + 2, v >> 16);
}

void appendUnits(Bytes& out, std::u16string_view units) {
  for (char16_t u : units) {
    out.push_back(std::uint8_t(u));
    out.push_back(std::uint8_t(u >> 8));
  }
}

// The caller passes a valid character, never a lone surrogate. U+20AC takes the three-byte branch
// and gives E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// One character of `s` from `i` on; `i` moves past it (one byte for an
// invalid sequence, which reads as U+FFFD).
char32_t nextChar(std::string_view s, std::size_t& i) {
  // i moves past the first byte here and past the rest only on success, so a broken sequence costs
  // one byte and the next call starts at the byte after it.
  auto b = static_cast<unsigned char>(s[i++]);
  if (b < 0x80) return b;
  int more;
  char32_t c, min;
  if ((b & 0xE0) == 0xC0) {
    more = 1, c = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    more = 2, c = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    more = 3, c = b & 0x07, min = 0x10000;
  } else {
    return kReplacement;
  }
  std::size_t j = i;
  for (int k = 0; k < more; ++k, ++j) {
    if (j >= s.size() || (static_cast<unsigned char>(s[j]) & 0xC0) != 0x80) return kReplacement;
    c = c << 6 | (static_cast<unsigned char>(s[j]) & 0x3F);
  }
  // min refuses overlong forms: C0 80 decodes to 0, which is below 0x80. Surrogate values are
  // refused as well, since they would form false pairs in UTF-16.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kReplacement;
  i = j;
  return c;
}

}  // namespace

std::u16string utf16From(std::string_view utf8) {
  std::u16string out;
  // No UTF-8 byte yields more than one unit (four bytes give two), so this is enough room for the
  // whole text.
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t c = nextChar(utf8, i);
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600 here, which splits into D83D and DE00.
      c -= 0x10000;
      out += char16_t(0xD800 | (c >> 10));
      out += char16_t(0xDC00 | (c & 0x3FF));
    } else {
      out += char16_t(c);
    }
  }
  return out;
}

std::string utf8From(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // The ++i takes the low surrogate along with the high one, so the loop does not see it again
      // as a lone one.
      appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[++i] - 0xDC00));
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      appendUtf8(out, kReplacement);
    } else {
      appendUtf8(out, u);
    }
  }
  return out;
}

Bytes unicodeTextBlock(std::string_view utf8) {
  std::u16string units = utf16From(utf8);
  units += char16_t(0);
  Bytes out;
  out.reserve(units.size() * 2);
  appendUnits(out, units);
  return out;
}

std::string textFromUnicodeBlock(ByteView block) {
  std::size_t n = std::min(block.size() / 2, kMaxTextUnits);
  std::u16string units;
  units.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto u = char16_t(u16At(block, 2 * i));
    if (u == 0) break;
    units += u;
  }
  return utf8From(units);
}

Bytes dibBlock(const host::ClipPicture& pic) {
  if (pic.width < 1 || pic.height < 1 || pic.width > kMaxSide || pic.height > kMaxSide) return {};
  std::size_t rowBytes = std::size_t(pic.width) * 4;
  std::size_t image = rowBytes * std::size_t(pic.height);
  // The side limit keeps image at 2^30 bytes or less, which fits the 32-bit size field, and this
  // match keeps the row copies inside bgra.
  if (pic.bgra.size() != image) return {};
  Bytes out(40 + image, 0);
  put32(out, 0, 40);
  put32(out, 4, std::uint32_t(pic.width));
  put32(out, 8, std::uint32_t(pic.height));
  put16(out, 12, 1);
  put16(out, 14, 32);
  put32(out, 20, std::uint32_t(image));
  // The positive height written above means bottom row first, so in a picture of 3 rows, row 0
  // lands in place 2.
  for (int y = 0; y < pic.height; ++y)
    std::memcpy(out.data() + 40 + std::size_t(pic.height - 1 - y) * rowBytes,
                pic.bgra.data() + std::size_t(y) * rowBytes, rowBytes);
  return out;
}

std::optional<host::ClipPicture> pictureFromDib(ByteView b, std::optional<std::size_t> pixelOffset) {
  if (b.size() < 40) return std::nullopt;
  std::size_t headerSize = u32At(b, 0);
  if (headerSize < 40 || headerSize > b.size() || u16At(b, 12) != 1) return std::nullopt;
  std::uint32_t bpp = u16At(b, 14), compression = u32At(b, 16);
  // Bit fields sit right after a 40-byte header, inside the larger ones.
  bool fields = compression == 3 && bpp == 32 && b.size() >= 52 && u32At(b, 40) == 0x00ff0000 &&
                u32At(b, 44) == 0x0000ff00 && u32At(b, 48) == 0x000000ff;
  if ((bpp != 24 && bpp != 32) || (compression != 0 && !fields)) return std::nullopt;
  auto w = std::int32_t(u32At(b, 4)), h = std::int32_t(u32At(b, 8));
  bool bottomUp = h > 0;
  // INT32_MIN has no positive counterpart in 32 bits; it becomes 0 and is refused by the next
  // check.
  if (h < 0) h = h == INT32_MIN ? 0 : -h;
  if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide) return std::nullopt;
  std::size_t off;
  if (pixelOffset) {
    off = *pixelOffset;
  } else {
    std::size_t colours = u32At(b, 32);
    if (colours > 256) return std::nullopt;
    // Three 4-byte masks follow a 40-byte header when bit fields are used; larger headers already
    // count them in headerSize.
    off = headerSize + (compression == 3 && headerSize == 40 ? 12 : 0) + colours * 4;
  }
  // Rows are padded to 4 bytes: 3 pixels of 24 bits are 9 bytes, and (72 + 31) / 32 * 4 gives 12.
  std::size_t rowBytes = (std::size_t(w) * bpp + 31) / 32 * 4;
  // The offset is checked first because the subtraction would wrap otherwise. Dividing what is
  // left by rowBytes proves that all rows are there before the picture is allocated.
  if (off > b.size() || (b.size() - off) / rowBytes < std::size_t(h)) return std::nullopt;
  host::ClipPicture pic{w, h, Bytes(std::size_t(w) * std::size_t(h) * 4)};
  bool anyAlpha = false;
  for (std::int32_t y = 0; y < h; ++y) {
    const std::uint8_t* src = b.data() + off + rowBytes * std::size_t(bottomUp ? h - 1 - y : y);
    std::uint8_t* dst = pic.bgra.data() + std::size_t(y) * std::size_t(w) * 4;
    for (std::int32_t x = 0; x < w; ++x, src += bpp / 8, dst += 4) {
      std::memcpy(dst, src, 3);
      dst[3] = bpp == 32 ? src[3] : 255;
      anyAlpha |= dst[3] != 0;
    }
  }
  // A fourth byte left at zero everywhere is padding, not transparency.
  if (!anyAlpha)
    for (std::size_t i = 3; i < pic.bgra.size(); i += 4) pic.bgra[i] = 255;
  return pic;
}

Bytes dropFilesBlock(const std::vector<std::string>& paths) {
  Bytes out(20, 0);
  put32(out, 0, 20);
  put32(out, 16, 1);
  bool any = false;
  for (const auto& p : paths) {
    // An empty path would end the list early.
    if (p.empty()) continue;
    std::u16string units = utf16From(p);
    units += char16_t(0);
    appendUnits(out, units);
    any = true;
  }
  if (!any) return {};
  appendUnits(out, std::u16string(1, char16_t(0)));
  return out;
}

std::vector<std::string> pathsFromDropFiles(ByteView b) {
  if (b.size() < 20 || u32At(b, 16) == 0) return {};
  std::size_t at = u32At(b, 0);
  // The list may not start inside the 20-byte header.
  if (at < 20 || at > b.size()) return {};
  std::vector<std::string> out;
  std::size_t count = 0;
  std::u16string path;
  for (; at + 1 < b.size(); at += 2) {
    auto u = char16_t(u16At(b, at));
    if (u != 0) {
      path += u;
      continue;
    }
    // Each path ends with a 0 unit, so an empty path here is the second 0 in a row, as after b in
    // "a", 0, "b", 0, 0.
    if (path.empty()) return out;  // the closing 0 unit
    // Counted before the length check, so paths too long to keep use up the limit too.
    if (++count > kMaxDropFiles) return {};
    if (path.size() <= kMaxPathUnits) out.push_back(utf8From(path));
    path.clear();
  }
  // The block ended without its closing 0 unit, so the paths found so far are dropped instead of
  // returned as a partial list.
  return {};
}

// The value 1 as a 32-bit little-endian integer.
Bytes dropEffectCopyBlock() { return Bytes{1, 0, 0, 0}; }

}  // namespace omb::clip

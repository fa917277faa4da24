/*
 * Walks the messages a remote-framebuffer server sends without inflating pixel data, and builds
 * the client messages that go the other way. readServerMessage wraps the source in a counting
 * Reader and picks a handler by type; an update passes each rectangle to rectData, which notes a
 * first-pixel colour where the bytes show one plainly. Each body has to be consumed to its exact
 * last byte, because the next header is read from wherever the previous body stopped. After an
 * error the position in the stream is lost.
 */
#include "bench/system/rfb_stream.h"

#include <algorithm>
#include <array>
#include <string>

namespace omb::rfb {
namespace {

constexpr std::size_t kPixelBytes = 4;  // as set by setPixelFormat32
constexpr std::size_t kTightPixel = 3;
constexpr std::size_t kTightRawLimit = 12;  // shorter data is sent as is
constexpr std::size_t kMaxCutText = 64 << 20;

// Counts what it reads, so a message knows its size on the wire.
class Reader : public ByteSource {
 public:
  explicit Reader(ByteSource& in) : in_(in) {}

  Result<void> read(std::uint8_t* dst, std::size_t n) override {
    auto r = in_.read(dst, n);
    if (r) count_ += n;
    return r;
  }
  Result<std::uint32_t> u8() {
    std::uint8_t b;
    if (auto r = read(&b, 1); !r) return r.error();
    return std::uint32_t(b);
  }
  Result<std::uint32_t> u16() {
    std::uint8_t b[2];
    if (auto r = read(b, 2); !r) return r.error();
    return std::uint32_t(getU16(b));
  }
  Result<std::uint32_t> u32() {
    std::uint8_t b[4];
    if (auto r = read(b, 4); !r) return r.error();
    return getU32(b);
  }
  // Goes through read() in pieces of at most 64 KiB, so skipped bytes are counted too: 150000
  // bytes are read as 65536, 65536 and 18928.
  Result<void> skip(std::size_t n) {
    std::array<std::uint8_t, 64 * 1024> scratch;
    while (n > 0) {
      std::size_t k = std::min(n, scratch.size());
      if (auto r = read(scratch.data(), k); !r) return r;
      n -= k;
    }
    return {};
  }
  std::size_t count() const { return count_; }

 private:
  ByteSource& in_;
  std::size_t count_ = 0;
};

std::uint32_t rgbOf(const std::uint8_t* p) { return std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]; }

// Raw pixels: blue, green, red, unused (little endian, red at bit 16).
Result<void> rawData(Reader& r, Rect& rect) {
  std::size_t n = std::size_t(rect.w) * std::size_t(rect.h) * kPixelBytes;
  if (n == 0) return {};
  std::uint8_t p[kPixelBytes];
  if (auto e = r.read(p, sizeof p); !e) return e;
  rect.rgb = std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
  return r.skip(n - kPixelBytes);
}

// Data of n bytes: as is when short, else a compact length and zlib bytes.
// Gives the short data back so its first pixel can be read.
Result<Bytes> tightBody(Reader& r, std::size_t n) {
  // The limit applies to the size before compression: three pixels are 9 bytes and come bare, four
  // are 12 and come with a length. An empty result means compressed or no data at all, so callers
  // check the size before they look at a pixel.
  if (n < kTightRawLimit) {
    Bytes b(n);
    if (auto e = r.read(b.data(), n); !e) return e.error();
    return b;
  }
  auto len = readCompactLength(r);
  if (!len) return len.error();
  if (auto e = r.skip(*len); !e) return e.error();
  return Bytes{};
}

Result<void> tightData(Reader& r, Rect& rect) {
  auto ctl = r.u8();
  if (!ctl) return ctl.error();
  // The low four bits ask for resets of the zlib streams, which do not matter here because nothing
  // is inflated.
  unsigned kind = *ctl >> 4;
  if (kind == 8) {  // fill
    std::uint8_t p[kTightPixel];
    if (auto e = r.read(p, sizeof p); !e) return e;
    rect.rgb = rgbOf(p);
    return {};
  }
  if (kind == 9) {  // JPEG
    auto len = readCompactLength(r);
    if (!len) return len.error();
    return r.skip(*len);
  }
  if (kind > 9) return Error{"unknown Tight compression " + std::to_string(kind)};

  unsigned filter = 0;  // copy
  if (kind & 4) {
    auto f = r.u8();
    if (!f) return f.error();
    filter = *f;
  }
  const std::size_t w = std::size_t(rect.w), h = std::size_t(rect.h);
  switch (filter) {
    case 0:
    case 2: {  // copy; gradient, whose first pixel is predicted from zero
      auto body = tightBody(r, w * h * kTightPixel);
      if (!body) return body.error();
      if (body->size() >= kTightPixel) rect.rgb = rgbOf(body->data());
      return {};
    }
    case 1: {  // palette
      auto n = r.u8();
      if (!n) return n.error();
      std::size_t colours = *n + 1;
      Bytes palette(colours * kTightPixel);
      if (auto e = r.read(palette.data(), palette.size()); !e) return e;
      // Two colours take one bit per pixel, with rows padded to whole bytes: a 10 by 5 rectangle
      // is 2 * 5 = 10 bytes, under the limit and so sent bare. Other palettes take a byte per
      // pixel.
      std::size_t row = colours == 2 ? (w + 7) / 8 : w;
      auto body = tightBody(r, row * h);
      if (!body) return body.error();
      if (!body->empty()) {
        std::size_t index = colours == 2 ? (*body)[0] >> 7 : (*body)[0];
        if (index < colours) rect.rgb = rgbOf(palette.data() + index * kTightPixel);
      }
      return {};
    }
    default:
      return Error{"unknown Tight filter " + std::to_string(filter)};
  }
}

Result<void> rectData(Reader& r, Rect& rect) {
  switch (rect.encoding) {
    case kRaw:
      return rawData(r, rect);
    case kCopyRect:
      return r.skip(4);
    case kTight:
      return tightData(r, rect);
    case kZrle: {
      auto len = r.u32();
      if (!len) return len.error();
      return r.skip(*len);
    }
    case kDesktopSize:
      return {};
    case kCursor: {  // pixels, then a bit mask of whole bytes per row
      std::size_t w = std::size_t(rect.w), h = std::size_t(rect.h);
      // A 10 by 3 cursor has 120 bytes of pixels and 2 * 3 of mask, 126 in all.
      return r.skip(w * h * kPixelBytes + (w + 7) / 8 * h);
    }
    default:
      // An unknown encoding gives no length to skip by, so the next rectangle could not be found.
      return Error{"unexpected encoding " + std::to_string(rect.encoding)};
  }
}

Result<void> update(Reader& r, ServerMessage& m) {
  if (auto e = r.skip(1); !e) return e;
  auto n = r.u16();
  if (!n) return n.error();
  // A server that does not know the count says 0xffff and ends with a
  // last-rectangle marker.
  for (std::uint32_t i = 0; i < *n; ++i) {
    std::uint8_t head[12];
    if (auto e = r.read(head, sizeof head); !e) return e;
    Rect rect;
    rect.x = getU16(head);
    rect.y = getU16(head + 2);
    rect.w = getU16(head + 4);
    rect.h = getU16(head + 6);
    // The cast keeps the sign: pseudo-encodings such as the cursor are negative numbers, not pixel
    // data for the screen.
    rect.encoding = std::int32_t(getU32(head + 8));
    if (rect.encoding == kLastRect) {
      m.rects.push_back(rect);
      break;
    }
    if (auto e = rectData(r, rect); !e) return e;
    m.rects.push_back(rect);
  }
  return {};
}

}  // namespace

// Takes seven bits from each of the first two bytes, low bits first, and all eight of the third,
// so the most is 4194303. The bytes 0xAC 0x02 give 44 + (2 << 7) = 300; the clear top bit of the
// second ends the length.
Result<std::size_t> readCompactLength(ByteSource& in) {
  std::size_t len = 0;
  for (int i = 0; i < 3; ++i) {
    std::uint8_t b;
    if (auto e = in.read(&b, 1); !e) return e.error();
    if (i == 2) return len | std::size_t(b) << 14;
    len |= std::size_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return len;
  }
  return len;
}

Result<ServerMessage> readServerMessage(ByteSource& in) {
  Reader r(in);
  auto type = r.u8();
  if (!type) return type.error();
  ServerMessage m;
  m.type = int(*type);
  Result<void> done;
  switch (m.type) {
    case kFramebufferUpdate:
      done = update(r, m);
      break;
    case kColourMap: {
      std::uint8_t head[5];
      if (auto e = r.read(head, sizeof head); !e) return e.error();
      done = r.skip(std::size_t(getU16(head + 3)) * 6);
      break;
    }
    case kBell:
      break;
    case kCutText: {
      if (auto e = r.skip(3); !e) return e.error();
      auto len = r.u32();
      if (!len) return len.error();
      // Checked before the skip, so a huge length ends in an error instead of a long wait for
      // bytes.
      if (*len > kMaxCutText) return Error{"clipboard text of " + std::to_string(*len) + " bytes"};
      done = r.skip(*len);
      break;
    }
    default:
      return Error{"unknown server message " + std::to_string(m.type)};
  }
  if (!done) return done.error();
  m.bytes = r.count();
  return m;
}

// rawData and kPixelBytes rely on this layout: shifts of 16, 8 and 0 in little endian put blue
// first on the wire. Change them together.
Bytes setPixelFormat32() {
  // Type, padding; bits per pixel, depth, big endian, true colour; the
  // maximum of red, green, blue; their shifts; padding.
  return {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
}

Bytes setEncodings(const std::vector<std::int32_t>& encodings) {
  Bytes b = {2, 0};
  putU16(b, std::uint16_t(encodings.size()));
  for (auto e : encodings) putU32(b, std::uint32_t(e));
  return b;
}

// A non-incremental request wants the area's pixels even if nothing changed; an incremental one
// lets the server wait for a change. Coordinates are cut to 16 bits.
Bytes updateRequest(bool incremental, int x, int y, int w, int h) {
  Bytes b = {3, std::uint8_t(incremental ? 1 : 0)};
  putU16(b, std::uint16_t(x));
  putU16(b, std::uint16_t(y));
  putU16(b, std::uint16_t(w));
  putU16(b, std::uint16_t(h));
  return b;
}

// The mask carries the state of all buttons, not a change: 1 holds the left one down, and 0
// releases everything.
Bytes pointerEvent(int buttons, int x, int y) {
  Bytes b = {5, std::uint8_t(buttons)};
  putU16(b, std::uint16_t(x));
  putU16(b, std::uint16_t(y));
  return b;
}

}  // namespace omb::rfb

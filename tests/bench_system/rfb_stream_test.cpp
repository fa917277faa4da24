/*
 * Tests the RFB reader and the client message builders on bytes made by hand. The helpers put
 * server messages together, Memory serves them as a ByteSource, and left() shows whether the
 * reader took exactly what it should. Tables of cases cover compact lengths, framebuffer updates,
 * other server messages and malformed input, and the last test checks the layout of client
 * messages.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench/system/rfb_stream.h"

using namespace omb;
using namespace omb::rfb;

namespace {

class Memory : public ByteSource {
 public:
  explicit Memory(Bytes b) : b_(std::move(b)) {}
  Result<void> read(std::uint8_t* dst, std::size_t n) override {
    // Fails without taking a byte when fewer than `n` are left. `pos_` never passes the end, so
    // the unsigned subtraction cannot wrap.
    if (b_.size() - pos_ < n) return Error{"truncated"};
    std::memcpy(dst, b_.data() + pos_, n);
    pos_ += n;
    return {};
  }
  std::size_t left() const { return b_.size() - pos_; }

 private:
  Bytes b_;
  std::size_t pos_ = 0;
};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Makes the 12-byte rectangle header. The position is fixed at 7 and 9, which the update test
// checks on the first rectangle.
Bytes rect(int w, int h, std::int32_t enc) {
  Bytes b;
  putU16(b, 7);
  putU16(b, 9);
  putU16(b, std::uint16_t(w));
  putU16(b, std::uint16_t(h));
  putU32(b, std::uint32_t(enc));
  return b;
}
// The message type 0 and a padding byte come first. `n` is written as given, so a case can claim
// more rectangles than follow.
Bytes update(std::uint16_t n, const Bytes& rects) {
  Bytes b = {0, 0};
  putU16(b, n);
  return cat({b, rects});
}
Bytes filler(std::size_t n) { return Bytes(n, 0xab); }
Bytes u32(std::uint32_t v) {
  Bytes b;
  putU32(b, v);
  return b;
}

}  // namespace

TEST(RfbCompactLength, OneToThreeBytes) {
  struct Case { Bytes in; std::optional<std::size_t> value; };
  // The first two bytes carry seven bits each, lowest first, and a set top bit says that another
  // byte follows: 0x90 0x01 is 16 + (1 << 7) = 144.
  const Case cases[] = {
      {{0x00}, 0},
      {{0x7f}, 127},
      {{0x80, 0x01}, 128},
      {{0x90, 0x01}, 144},
      {{0xff, 0x7f}, 16383},
      {{0x80, 0x80, 0x01}, 16384},
      {{0xff, 0xff, 0xff}, 4194303},  // the third byte keeps all eight bits
      {{0x80}, std::nullopt},
      {{0xff, 0xff}, std::nullopt},
  };
  for (const auto& c : cases) {
    Memory m(c.in);
    auto v = readCompactLength(m);
    ASSERT_EQ(v.ok(), c.value.has_value()) << c.in.size();
    if (v) {
      EXPECT_EQ(*v, *c.value);
      // The reader must take the bytes of the length and no more.
      EXPECT_EQ(m.left(), 0u);
    }
  }
}

// Each message is followed by a bell: the reader must stop exactly at its end.
TEST(RfbServerMessage, DelimitsRectanglesOfEachEncoding) {
  struct Case {
    const char* name;
    Bytes message;
    std::vector<std::int32_t> encodings;  // empty: an error is wanted
    std::optional<std::uint32_t> rgb;     // of the first rectangle
  };
  // Two RGB colours, 0x010101 and 0xaabbcc. The case that uses them packs ten pixels into two
  // bytes, and its first bit is 1, so the first pixel has the second colour.
  const Bytes palette2 = {1, 1, 1, 0xaa, 0xbb, 0xcc};
  // Raw pixels are four bytes with blue first, so 0x30 0x20 0x10 0 is 0x102030. Tight data under
  // 12 bytes comes as it is: a 3x1 copy is 9 bytes, 4, 5, 6 and six of filler. A 2x2 copy makes
  // 12, so it is compressed and starts with a compact length, here 5. The cursor has 3 * 2 * 4
  // bytes of pixels and a mask of one byte for each of its two rows.
  const Case cases[] = {
      {"raw", update(1, cat({rect(2, 1, kRaw), {0x30, 0x20, 0x10, 0, 9, 9, 9, 0}})), {kRaw}, 0x102030},
      {"copy", update(1, cat({rect(5, 5, kCopyRect), {0, 1, 0, 2}})), {kCopyRect}, std::nullopt},
      {"tight fill", update(1, cat({rect(64, 64, kTight), {0x80, 0x11, 0x22, 0x33}})), {kTight}, 0x112233},
      {"tight fill resetting streams", update(1, cat({rect(4, 4, kTight), {0x8f, 1, 2, 3}})), {kTight}, 0x010203},
      {"tight jpeg", update(1, cat({rect(64, 64, kTight), {0x90, 0x82, 0x01}, filler(130)})), {kTight},
       std::nullopt},
      {"tight short copy", update(1, cat({rect(3, 1, kTight), {0x00, 4, 5, 6}, filler(6)})), {kTight}, 0x040506},
      {"tight copy of 12 bytes is zlib",
       update(1, cat({rect(2, 2, kTight), {0x40, 0x00, 0x05}, filler(5)})), {kTight}, std::nullopt},
      {"tight two colours, a bit per pixel",
       update(1, cat({rect(10, 1, kTight), {0x50, 0x01, 0x01}, palette2, {0x80, 0x00}})), {kTight}, 0xaabbcc},
      {"tight three colours, a byte per pixel",
       update(1, cat({rect(4, 4, kTight), {0x60, 0x01, 0x02}, filler(9), {0x03}, filler(3)})), {kTight},
       std::nullopt},
      {"tight gradient", update(1, cat({rect(1, 1, kTight), {0x40, 0x02, 7, 8, 9}})), {kTight}, 0x070809},
      {"zrle", update(1, cat({rect(64, 64, kZrle), u32(5), filler(5)})), {kZrle}, std::nullopt},
      {"cursor", update(1, cat({rect(3, 2, kCursor), filler(3 * 2 * 4 + 2)})), {kCursor}, std::nullopt},
      {"desktop size", update(1, rect(1280, 800, kDesktopSize)), {kDesktopSize}, std::nullopt},
      {"until the last rectangle",
       update(0xffff, cat({rect(4, 4, kTight), {0x80, 1, 1, 1}, rect(0, 0, kLastRect)})), {kTight, kLastRect},
       0x010101},
      {"several", update(2, cat({rect(1, 1, kRaw), {3, 2, 1, 0}, rect(8, 8, kTight), {0x80, 0, 0, 0}})),
       {kRaw, kTight}, 0x010203},
      {"tight png", update(1, cat({rect(4, 4, kTight), {0xa0, 0x01, 0x00}})), {}, std::nullopt},
      {"tight unknown filter", update(1, cat({rect(4, 4, kTight), {0x40, 0x03}, filler(48)})), {}, std::nullopt},
      {"encoding not asked for", update(1, cat({rect(4, 4, 5), filler(8)})), {}, std::nullopt},
      {"truncated raw", update(1, cat({rect(4, 4, kRaw), filler(63)})), {}, std::nullopt},
      {"fewer rectangles than said", update(2, cat({rect(4, 4, kTight), {0x80, 1, 1, 1}})), {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool wantOk = !c.encodings.empty();
    // An error case must fail on its own bytes, not by reading the bell.
    Memory in(wantOk ? cat({c.message, {kBell}}) : c.message);
    auto m = readServerMessage(in);
    ASSERT_EQ(m.ok(), wantOk) << (m ? "" : m.error().message);
    if (!m) continue;
    EXPECT_EQ(m->type, kFramebufferUpdate);
    // The size covers the message alone, without the bell behind it.
    EXPECT_EQ(m->bytes, c.message.size());
    std::vector<std::int32_t> encodings;
    for (const auto& r : m->rects) encodings.push_back(r.encoding);
    EXPECT_EQ(encodings, c.encodings);
    EXPECT_EQ(m->rects[0].rgb, c.rgb);
    EXPECT_EQ(m->rects[0].x, 7);
    EXPECT_EQ(m->rects[0].y, 9);
    auto bell = readServerMessage(in);
    ASSERT_TRUE(bell.ok());
    EXPECT_EQ(bell->type, kBell);
    EXPECT_EQ(in.left(), 0u);
  }
}

TEST(RfbServerMessage, OtherMessages) {
  struct Case { Bytes message; int type; bool ok; };
  // The colour map announces two entries of six bytes, hence the filler of 12. Where `ok` is
  // false, `type` only labels a failed check.
  const Case cases[] = {
      {{kBell}, kBell, true},
      {cat({{kCutText, 0, 0, 0}, u32(3), {'a', 'b', 'c'}}), kCutText, true},
      {cat({{kColourMap, 0, 0, 0, 0, 2}, filler(12)}), kColourMap, true},
      {cat({{kCutText, 0, 0, 0}, u32(0xffffffff)}), kCutText, false},  // refused before reading 4 GB
      {{9}, 9, false},
      {{}, 0, false},
  };
  for (const auto& c : cases) {
    Memory in(c.message);
    auto m = readServerMessage(in);
    ASSERT_EQ(m.ok(), c.ok) << c.type;
    if (!m) continue;
    EXPECT_EQ(m->type, c.type);
    EXPECT_EQ(m->bytes, c.message.size());
    EXPECT_EQ(in.left(), 0u);
  }
}

TEST(RfbClientMessages, Layout) {
  // Numbers go out high byte first: 1620 is 0x06 0x54, and 300 in the next check is 0x01 0x2c.
  EXPECT_EQ(updateRequest(true, 1620, 200, 1, 1), (Bytes{3, 1, 0x06, 0x54, 0, 200, 0, 1, 0, 1}));
  EXPECT_EQ(pointerEvent(1, 300, 2), (Bytes{5, 1, 0x01, 0x2c, 0, 2}));
  // After the count of 2, each encoding is a signed 32-bit number; 0xffffffe8 is -24.
  EXPECT_EQ(setEncodings({kTight, kQualityLevel8}), (Bytes{2, 0, 0, 2, 0, 0, 0, 7, 0xff, 0xff, 0xff, 0xe8}));
  Bytes pf = setPixelFormat32();
  // Ends the test on a wrong size, since the checks below index into the bytes. The type and three
  // bytes of padding come first, so the pixel format starts at 4.
  ASSERT_EQ(pf.size(), 20u);
  EXPECT_EQ(pf[4], 32);   // bits per pixel
  EXPECT_EQ(pf[5], 24);   // depth
  EXPECT_EQ(pf[14], 16);  // red shift
}

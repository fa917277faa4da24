// The clipboard blocks Windows programs exchange, byte by byte: what the
// Windows back end puts on the clipboard and how it reads what others put
// there.
#include "host/clip/clip_blocks.h"

#include <gtest/gtest.h>

#include <cstring>

namespace omb::clip {
namespace {

using host::ClipPicture;

// No range check: tests assert the block's size before reading fields with it.
std::uint32_t le32(const Bytes& b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}
std::uint32_t le16(const Bytes& b, std::size_t at) { return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8; }

// Adds no closing zero, so a case spells out its own terminator or leaves it off on purpose.
Bytes unitsLE(std::u16string_view u) {
  Bytes out;
  for (char16_t c : u) {
    out.push_back(std::uint8_t(c));
    out.push_back(std::uint8_t(c >> 8));
  }
  return out;
}

// Pixel (x, y) of a w×h picture: distinct in every byte.
ClipPicture patterned(int w, int h) {
  ClipPicture p{w, h, Bytes(std::size_t(w) * h * 4)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Rows are stored top-down without padding: in a 3×2 picture, pixel (2, 1) starts at byte (1
      // × 3 + 2) × 4 = 20 and holds 2, 1, 3, 202. The alpha is not 0 at these small widths, which
      // matters because a picture whose fourth bytes are all 0 is read back as opaque.
      std::uint8_t* px = p.bgra.data() + (std::size_t(y) * w + x) * 4;
      px[0] = std::uint8_t(x), px[1] = std::uint8_t(y), px[2] = std::uint8_t(x + y), px[3] = std::uint8_t(200 + x);
    }
  return p;
}

TEST(ClipBlocksText, UnicodeBlockIsUtf16LeWithOneZeroUnit) {
  // "A", "中", U+1F600 as a surrogate pair.
  Bytes b = unicodeTextBlock("A\xE4\xB8\xAD\xF0\x9F\x98\x80");
  // U+1F600 less 0x10000 is 0xF600: its upper ten bits give 0xD83D and its lower ten 0xDE00, each
  // stored low byte first. Empty text still yields the zero unit.
  EXPECT_EQ(b, (Bytes{0x41, 0x00, 0x2D, 0x4E, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0x00}));
  EXPECT_EQ(unicodeTextBlock(""), (Bytes{0, 0}));
}

TEST(ClipBlocksText, ReadsOfBlocks) {
  // A lone surrogate turns into one U+FFFD and the unit after it is kept. A block without a zero
  // unit ends where its bytes end. Literals are split before "b" because b is a hex digit and
  // would join the escape, and the text with a zero inside needs its length given.
  struct Case {
    const char* what;
    Bytes block;
    std::string text;
  } cases[] = {
      {"pair and BMP", unitsLE(u"x\U0001F600\u4E2D"), "x\xF0\x9F\x98\x80\xE4\xB8\xAD"},
      {"stops at the first 0 unit", unitsLE(std::u16string(u"ab\0cd", 5)), "ab"},
      {"lone high surrogate", unitsLE(u"a\xD83D" u"b"), "a\xEF\xBF\xBD" "b"},
      {"lone low surrogate", unitsLE(u"\xDE00"), "\xEF\xBF\xBD"},
      {"high at the end", unitsLE(u"\xD83D"), "\xEF\xBF\xBD"},
      {"odd last byte ignored", Bytes{0x41, 0x00, 0x42}, "A"},
      {"empty", Bytes{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(textFromUnicodeBlock(c.block), c.text) << c.what;
}

// Each bad byte becomes its own U+FFFD: one for the stray 0x80, two for C0 AF and three for ED A0
// 80.
TEST(ClipBlocksText, InvalidUtf8BecomesReplacementAndRoundTripsOtherwise) {
  // A stray continuation byte, an overlong "/", an encoded surrogate.
  EXPECT_EQ(utf16From("a\x80" "b\xC0\xAF\xED\xA0\x80"), u"a\uFFFDb\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD");
  // Ends in U+10FFFF, the highest code point, and keeps its CR LF as it is.
  std::string text = "Zeile\r\n第二行 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF";
  EXPECT_EQ(textFromUnicodeBlock(unicodeTextBlock(text)), text);
}

TEST(ClipBlocksText, ReadStopsAfterTheUnitLimit) {
  // ASCII takes one byte a unit in UTF-8, so the result's size equals the number of units read.
  // The surplus is dropped rather than the block refused.
  Bytes big = unitsLE(std::u16string(kMaxTextUnits + 10, u'x'));
  EXPECT_EQ(textFromUnicodeBlock(big).size(), kMaxTextUnits);
}

TEST(ClipBlocksPicture, DibHeaderAndBottomUpRows) {
  ClipPicture pic = patterned(3, 2);
  Bytes b = dibBlock(pic);
  // Fatal on mismatch, since the reads below index the block unchecked. Rows of 32-bit pixels need
  // no padding, so 3 × 4 = 12 bytes each.
  ASSERT_EQ(b.size(), 40u + 3 * 2 * 4);
  EXPECT_EQ(le32(b, 0), 40u);   // header size
  EXPECT_EQ(le32(b, 4), 3u);    // width
  EXPECT_EQ(le32(b, 8), 2u);    // positive height: bottom-up
  EXPECT_EQ(le16(b, 12), 1u);   // planes
  EXPECT_EQ(le16(b, 14), 32u);  // bits per pixel
  EXPECT_EQ(le32(b, 16), 0u);   // no compression
  EXPECT_EQ(le32(b, 20), 24u);  // image size
  for (std::size_t at = 24; at < 40; at += 4) EXPECT_EQ(le32(b, at), 0u) << at;
  // The bottom row first, each pixel blue, green, red, alpha unchanged.
  EXPECT_EQ(0, std::memcmp(b.data() + 40, pic.bgra.data() + 12, 12));
  // The top row follows at 40 + 12 = 52.
  EXPECT_EQ(0, std::memcmp(b.data() + 52, pic.bgra.data(), 12));
  EXPECT_EQ(pictureFromDib(b)->bgra, pic.bgra);
}

// An empty block means refusal. The cases are a zero side, a side one over the limit and 12 bytes
// where 2 × 2 × 4 = 16 are needed; a side of exactly 16384 is accepted.
TEST(ClipBlocksPicture, RefusesPicturesItCannotDescribe) {
  EXPECT_TRUE(dibBlock(ClipPicture{0, 1, {}}).empty());
  EXPECT_TRUE(dibBlock(ClipPicture{16385, 1, Bytes(16385 * 4)}).empty());
  EXPECT_TRUE(dibBlock(ClipPicture{2, 2, Bytes(12)}).empty());
  EXPECT_FALSE(dibBlock(ClipPicture{16384, 1, Bytes(16384 * 4)}).empty());
}

// A DIB as another program might write it.
struct DibLayout {
  std::uint32_t headerSize = 40;
  int width = 2, height = 2;  // negative: top-down
  int bpp = 24;
  std::uint32_t compression = 0;
  // Puts three 4-byte masks between a 40-byte header and the pixels; a 124-byte header has room
  // for them inside.
  bool masksAfterHeader = false;
  std::uint32_t colours = 0;
};

// Takes pixels top-down and stores them in the order the sign of height asks for. Just the first
// bpp / 8 bytes of each are written, so 24 bits drop the fourth.
Bytes foreignDib(const DibLayout& s, const std::vector<std::array<std::uint8_t, 4>>& topDown) {
  int h = s.height < 0 ? -s.height : s.height;
  // Rows are padded to 4 bytes: two 24-bit pixels are 48 bits, (48 + 31) / 32 × 4 = 8 bytes, two
  // of them padding.
  std::size_t row = (std::size_t(s.width) * s.bpp + 31) / 32 * 4;
  std::size_t head = s.headerSize + (s.masksAfterHeader ? 12 : 0) + s.colours * 4;
  // Padding keeps the value 0xEE, so a reader that took it for pixels would give a wrong picture.
  // The header is zeroed next, which leaves unset fields at 0.
  Bytes b(head + row * h, 0xEE);
  std::fill(b.begin(), b.begin() + std::ptrdiff_t(head), 0);
  auto put = [&](std::size_t at, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
  };
  put(0, s.headerSize, 4);
  put(4, std::uint32_t(s.width), 4);
  put(8, std::uint32_t(s.height), 4);
  put(12, 1, 2);
  put(14, std::uint32_t(s.bpp), 2);
  put(16, s.compression, 4);
  put(32, s.colours, 4);
  // The masks start at offset 40 in both layouts, directly after the short header or within the
  // long one, so the head must be at least 52 bytes.
  if (s.compression == 3) put(40, 0x00ff0000, 4), put(44, 0x0000ff00, 4), put(48, 0x000000ff, 4);
  for (int y = 0; y < h; ++y) {
    // In a bottom-up picture of height 2, row 0 is stored as row 1.
    int stored = s.height > 0 ? h - 1 - y : y;
    for (int x = 0; x < s.width; ++x)
      std::memcpy(b.data() + head + row * stored + std::size_t(x) * (s.bpp / 8),
                  topDown[std::size_t(y) * s.width + x].data(), std::size_t(s.bpp / 8));
  }
  return b;
}

TEST(ClipBlocksPicture, ReadsWhatOtherProgramsWrite) {
  // All bytes differ, so swapped rows, columns or channels show up in the comparison.
  std::vector<std::array<std::uint8_t, 4>> px = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}};
  Bytes withAlpha = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Bytes opaque = {1, 2, 3, 255, 5, 6, 7, 255, 9, 10, 11, 255, 13, 14, 15, 255};
  struct Case {
    const char* what;
    DibLayout layout;
    Bytes want;
  } cases[] = {
      {"24 bits, padded rows, bottom-up", {}, opaque},
      {"24 bits top-down", {.height = -2}, opaque},
      {"32 bits keeps alpha", {.bpp = 32}, withAlpha},
      {"bit fields after a 40-byte header", {.bpp = 32, .compression = 3, .masksAfterHeader = true}, withAlpha},
      {"V5 header with bit fields inside", {.headerSize = 124, .bpp = 32, .compression = 3}, withAlpha},
      {"colour table skipped", {.bpp = 32, .colours = 3}, withAlpha},
  };
  for (const auto& c : cases) {
    auto pic = pictureFromDib(foreignDib(c.layout, px));
    ASSERT_TRUE(pic) << c.what;
    EXPECT_EQ(pic->width, 2) << c.what;
    EXPECT_EQ(pic->height, 2) << c.what;
    EXPECT_EQ(pic->bgra, c.want) << c.what;
  }
  // Fourth bytes all 0: padding, so the picture is opaque.
  std::vector<std::array<std::uint8_t, 4>> noAlpha = {{1, 2, 3, 0}, {5, 6, 7, 0}, {9, 10, 11, 0}, {13, 14, 15, 0}};
  EXPECT_EQ(pictureFromDib(foreignDib({.bpp = 32}, noAlpha))->bgra, opaque);
}

TEST(ClipBlocksPicture, RefusesWhatItCannotRead) {
  std::vector<std::array<std::uint8_t, 4>> px(4, {0, 0, 0, 0});
  // The spoiled blocks below each depart from a layout that reads well, and the last check
  // confirms that this one does.
  Bytes good = foreignDib({}, px);
  Bytes cut(good.begin(), good.end() - 1);
  Bytes eightBit = foreignDib({}, px);
  // Low byte of the bits-per-pixel field.
  eightBit[14] = 8;
  Bytes rle = foreignDib({}, px);
  // Low byte of the compression field; 1 is run-length coding.
  rle[16] = 1;
  Bytes oddMasks = foreignDib({.bpp = 32, .compression = 3, .masksAfterHeader = true}, px);
  oddMasks[40] = 0xff, oddMasks[42] = 0;  // red and blue swapped
  // The buffer has all its pixels, so the refusal comes from the width and not from missing data.
  Bytes wide = foreignDib({.width = 16385, .height = 1}, std::vector<std::array<std::uint8_t, 4>>(16385));
  Bytes hugeTable = good;
  // Third byte of the colour count at offset 32, hence 65536. At 4 bytes each that table would
  // take 262144 bytes, far beyond this 56-byte block.
  hugeTable[34] = 1;  // 65536 colours
  for (const Bytes& b : {Bytes(39, 0), cut, eightBit, rle, oddMasks, wide, hugeTable})
    EXPECT_FALSE(pictureFromDib(b));
  EXPECT_TRUE(pictureFromDib(good));
}

TEST(ClipBlocksFiles, DropFilesHeaderAndDoubleZeroList) {
  Bytes b = dropFilesBlock({"C:\\a\\x.txt", "D:\\照片"});
  // DROPFILES: the list starts at offset 20, the point and the non-client flag are 0, and the 1 at
  // offset 16 marks wide characters.
  Bytes want = {20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  // 10 units and a zero, 5 units and a zero, then the closing zero make 18; the length is given
  // because the literal has zeros inside.
  Bytes list = unitsLE(std::u16string(u"C:\\a\\x.txt\0D:\\\u7167\u7247\0\0", 18));
  want.insert(want.end(), list.begin(), list.end());
  EXPECT_EQ(b, want);
  EXPECT_EQ(pathsFromDropFiles(b), (std::vector<std::string>{"C:\\a\\x.txt", "D:\\照片"}));
  EXPECT_TRUE(dropFilesBlock({}).empty());
  EXPECT_EQ(dropEffectCopyBlock(), (Bytes{1, 0, 0, 0}));
}

TEST(ClipBlocksFiles, ReadsOfLists) {
  // Sets just the lowest byte of the offset and of the wide flag, so at must stay below 256.
  auto header = [](std::uint32_t at, std::uint32_t wide) {
    Bytes b(20, 0);
    b[0] = std::uint8_t(at), b[16] = std::uint8_t(wide);
    return b;
  };
  auto join = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::u16string tooLong(kMaxPathUnits + 1, u'p');
  std::u16string many;
  // Runs once more than the limit, giving kMaxDropFiles + 1 names.
  for (std::size_t i = 0; i <= kMaxDropFiles; ++i) many += std::u16string(u"f") + u'\0';
  // A list that is unterminated or has too many names yields nothing at all, not the names read so
  // far. An overlong path is different: it is passed over and the names after it still count.
  struct Case {
    const char* what;
    Bytes block;
    std::vector<std::string> want;
  } cases[] = {
      {"list placed further on", join(join(header(24, 1), Bytes(4, 0xAA)), unitsLE(std::u16string(u"x\0\0", 3))),
       {"x"}},
      {"narrow lists are left to the system", join(header(20, 0), Bytes{'x', 0, 0}), {}},
      {"no closing unit", join(header(20, 1), unitsLE(std::u16string(u"x\0y", 3))), {}},
      {"offset past the end", header(200, 1), {}},
      {"overlong path skipped",
       join(header(20, 1), unitsLE(tooLong + u'\0' + std::u16string(u"ok\0\0", 4))), {"ok"}},
      {"more than the limit", join(header(20, 1), unitsLE(many + u'\0')), {}},
      {"empty list", join(header(20, 1), unitsLE(std::u16string(1, u'\0'))), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(pathsFromDropFiles(c.block), c.want) << c.what;
}

}  // namespace
}  // namespace omb::clip

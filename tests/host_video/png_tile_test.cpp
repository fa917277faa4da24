// PNG tiles: pictures of few colours go out indexed at the smallest depth,
// others as truecolour, and every one decodes to exactly the pixels given.
#include <spng.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "host/video/encoders.h"

namespace {

struct Decoded {
  spng_ihdr ihdr{};
  std::vector<std::uint8_t> rgba;
};

Decoded decode(const std::vector<std::uint8_t>& png) {
  Decoded d;
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
  EXPECT_EQ(spng_set_png_buffer(ctx.get(), png.data(), png.size()), 0);
  EXPECT_EQ(spng_get_ihdr(ctx.get(), &d.ihdr), 0);
  std::size_t len = 0;
  EXPECT_EQ(spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &len), 0);
  d.rgba.resize(len);
  EXPECT_EQ(spng_decode_image(ctx.get(), d.rgba.data(), len, SPNG_FMT_RGBA8, 0), 0);
  return d;
}

// w × h pixels cycling through `colours` distinct colours, in an order that
// puts every index at every position within a packed byte.
std::vector<std::uint8_t> picture(int w, int h, int colours) {
  std::vector<std::uint8_t> rgba(std::size_t(w) * std::size_t(h) * 4);
  for (int i = 0; i < w * h; ++i) {
    int c = (i * 7 + i / w) % colours;
    rgba[4 * i] = std::uint8_t(c * 37);
    rgba[4 * i + 1] = std::uint8_t(c / 7 * 11);
    rgba[4 * i + 2] = std::uint8_t(255 - c);
    rgba[4 * i + 3] = 0;  // unused byte of the capture: never shown as transparency
  }
  return rgba;
}

TEST(PngTiles, FewColoursGoIndexedAndEveryPictureDecodesExactly) {
  struct Case {
    int w, h, colours;
    int colourType, depth;
  } cases[] = {
      {13, 5, 1, SPNG_COLOR_TYPE_INDEXED, 1},  // a flat fill
      {13, 5, 2, SPNG_COLOR_TYPE_INDEXED, 1},  // odd width: the last byte of a row is partly used
      {9, 16, 4, SPNG_COLOR_TYPE_INDEXED, 2},
      {7, 16, 16, SPNG_COLOR_TYPE_INDEXED, 4},  // an anti-aliased glyph
      {64, 64, 17, SPNG_COLOR_TYPE_INDEXED, 8},
      {64, 64, 256, SPNG_COLOR_TYPE_INDEXED, 8},
      {64, 64, 257, SPNG_COLOR_TYPE_TRUECOLOR, 8},
      {1, 1, 1, SPNG_COLOR_TYPE_INDEXED, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << ", " << c.colours << " colours");
    auto rgba = picture(c.w, c.h, c.colours);
    std::vector<std::uint8_t> png, scratch;
    ASSERT_TRUE(omb::video::encodePNG(rgba.data(), c.w, c.h, png, scratch));
    Decoded d = decode(png);
    EXPECT_EQ(int(d.ihdr.color_type), c.colourType);
    EXPECT_EQ(int(d.ihdr.bit_depth), c.depth);
    ASSERT_EQ(d.rgba.size(), rgba.size());
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
      ASSERT_EQ(d.rgba[i], rgba[i]) << "pixel " << i / 4;
      ASSERT_EQ(d.rgba[i + 1], rgba[i + 1]) << "pixel " << i / 4;
      ASSERT_EQ(d.rgba[i + 2], rgba[i + 2]) << "pixel " << i / 4;
      ASSERT_EQ(d.rgba[i + 3], 255) << "pixel " << i / 4;
    }
  }
}

TEST(PngTiles, TextOnAPlainBackgroundIsFarSmallerIndexed) {
  // Black strokes with two grey edge shades on white: what a typed letter
  // leaves in a tile.
  const int w = 48, h = 32;
  std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4, 255);
  for (int y = 6; y < 26; ++y)
    for (int x = 10; x < 38; ++x) {
      int v = (x + y) % 5 == 0 ? 0 : (x * y) % 7 == 0 ? 128 : (x ^ y) % 11 == 0 ? 200 : 255;
      std::uint8_t* p = &rgba[(std::size_t(y) * w + x) * 4];
      p[0] = p[1] = p[2] = std::uint8_t(v);
    }
  std::vector<std::uint8_t> png, scratch;
  ASSERT_TRUE(omb::video::encodePNG(rgba.data(), w, h, png, scratch));
  // Truecolour of the same: 3 bytes a pixel before compression, against 2 bits.
  EXPECT_LT(png.size(), 300u);
  EXPECT_EQ(decode(png).ihdr.bit_depth, 2);
}

}  // namespace

// Windows mix formats as the loopback reads them from the system's bytes.
#include "host/audio/wave_format.h"

#include <gtest/gtest.h>

namespace omb::audio {
namespace {

using host::SampleKind;

// The defaults describe 48 kHz stereo 32-bit float (tag 3), 2 × 4 = 8 bytes a frame, so a case
// names only the fields that differ.
struct Wave {
  std::uint16_t tag = 3, channels = 2;
  std::uint32_t rate = 48000;
  std::uint16_t align = 8, bits = 32, extra = 0;
  bool extensible = false;
  std::uint32_t subFormat = 0;  // extensible only
};

// Builds the 18-byte WAVEFORMATEX, or 40 bytes with the extension, all little-endian. With
// extensible set, tag and extra are ignored: the tag becomes 0xFFFE and subFormat tells the kind.
Bytes waveBytes(const Wave& w) {
  Bytes b;
  auto u16 = [&](std::uint32_t v) { b.push_back(std::uint8_t(v)), b.push_back(std::uint8_t(v >> 8)); };
  auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  u16(w.extensible ? 0xFFFE : w.tag);
  u16(w.channels);
  u32(w.rate);
  u32(w.rate * w.align);
  u16(w.align);
  u16(w.bits);
  // The extension's length: 2 bytes of valid bits, 4 of channel mask and 16 of GUID make 22.
  u16(w.extensible ? 22 : w.extra);
  if (w.extensible) {
    u16(w.bits);  // valid bits
    u32(3);       // channel mask
    u32(w.subFormat);
    // The rest of KSDATAFORMAT_SUBTYPE_*: {xxxxxxxx-0000-0010-8000-00aa00389b71}.
    for (std::uint8_t x : {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}) b.push_back(x);
  }
  return b;
}

TEST(WaveFormat, KindsOfMixFormats) {
  // An unsupported kind still reports rate and channels, with bytesPer 0, while no channels gives
  // a default format. An alignment of 0 is worked out from the bits, 32 / 8 = 4 bytes a sample.
  // The 64-bit case has a matching alignment, 2 × 8 = 16, so only its width rules it out.
  struct Case {
    const char* what;
    Wave wave;
    host::SoundFormat want;
  } cases[] = {
      {"float stereo", {}, {48000, 2, SampleKind::f32, 4}},
      {"extensible float (the usual mix format)", {.extensible = true, .subFormat = 3}, {48000, 2, SampleKind::f32, 4}},
      {"16-bit PCM", {.tag = 1, .channels = 1, .rate = 44100, .align = 2, .bits = 16}, {44100, 1, SampleKind::s16, 2}},
      {"extensible 32-bit PCM", {.channels = 6, .align = 24, .extensible = true, .subFormat = 1},
       {48000, 6, SampleKind::s32, 4}},
      {"no block alignment given", {.align = 0}, {48000, 2, SampleKind::f32, 4}},
      {"64-bit float", {.align = 16, .bits = 64}, {48000, 2, SampleKind::unsupported, 0}},
      {"24-bit PCM", {.tag = 1, .align = 6, .bits = 24}, {48000, 2, SampleKind::unsupported, 0}},
      {"alignment that does not match", {.align = 6}, {48000, 2, SampleKind::unsupported, 0}},
      {"compressed", {.tag = 0x55, .align = 2, .bits = 16}, {48000, 2, SampleKind::unsupported, 0}},
      {"extensible of another kind", {.align = 4, .bits = 16, .extensible = true, .subFormat = 0x92},
       {48000, 2, SampleKind::unsupported, 0}},
      {"no channels", {.channels = 0}, {}},
  };
  for (const auto& c : cases) {
    host::SoundFormat f = parseWaveFormat(waveBytes(c.wave));
    EXPECT_EQ(f.rate, c.want.rate) << c.what;
    EXPECT_EQ(f.channels, c.want.channels) << c.what;
    EXPECT_EQ(f.kind, c.want.kind) << c.what;
    EXPECT_EQ(f.bytesPer, c.want.bytesPer) << c.what;
  }
}

TEST(WaveFormat, ShortBlocks) {
  // 40 bytes in full; the first 20 hold the base structure and just 2 bytes of the extension.
  Bytes ext = waveBytes({.extensible = true, .subFormat = 3});
  // An extensible tag whose extension is cut off is not taken for float.
  EXPECT_EQ(parseWaveFormat(ByteView(ext).first(20)).kind, SampleKind::unsupported);
  // One byte short of the 16 that plain PCM needs, so not even the rate is reported.
  EXPECT_EQ(parseWaveFormat(ByteView(ext).first(15)).rate, 0);
  // The 16-byte PCMWAVEFORMAT is enough for plain PCM.
  EXPECT_EQ(parseWaveFormat(ByteView(waveBytes({.tag = 1, .align = 4, .bits = 16})).first(16)).kind, SampleKind::s16);
}

}  // namespace
}  // namespace omb::audio

/*
 * Decodes the little-endian fields of a wave format block into a SoundFormat. The format tag, or
 * the sub-format of an extensible block, picks the sample kind together with the bit depth, and
 * the block alignment then has to agree with that choice.
 */
#include "host/audio/wave_format.h"

namespace omb::audio {
namespace {

constexpr std::uint16_t kTagPcm = 1;
constexpr std::uint16_t kTagFloat = 3;
constexpr std::uint16_t kTagExtensible = 0xFFFE;

std::uint32_t u16At(ByteView b, std::size_t at) { return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8; }
std::uint32_t u32At(ByteView b, std::size_t at) { return u16At(b, at) | u16At(b, at + 2) << 16; }

}  // namespace

host::SoundFormat parseWaveFormat(ByteView b) {
  using host::SampleKind;
  host::SoundFormat f;
  // A WAVEFORMATEX without its cbSize (the older PCMWAVEFORMAT) is 16 bytes.
  if (b.size() < 16) return f;
  std::uint32_t tag = u16At(b, 0), channels = u16At(b, 2), bits = u16At(b, 14), align = u16At(b, 12);
  if (channels == 0) return f;
  // Dropping the top bit keeps the rate from turning negative as an int.
  f.rate = int(u32At(b, 4) & 0x7FFFFFFF);
  f.channels = int(channels);
  // The extension's sub-format GUID starts with the plain format tag.
  std::uint32_t sub = tag;
  if (tag == kTagExtensible) {
    // Without the full 22-byte extension, sub becomes 0, which matches neither tag and leaves the
    // kind unsupported.
    bool extended = b.size() >= 40 && u16At(b, 16) >= 22;
    sub = extended ? u32At(b, 24) : 0;
  }
  if (sub == kTagFloat) {
    if (bits == 32) f.kind = SampleKind::f32, f.bytesPer = 4;
  } else if (sub == kTagPcm) {
    if (bits == 16) f.kind = SampleKind::s16, f.bytesPer = 2;
    if (bits == 32) f.kind = SampleKind::s32, f.bytesPer = 4;
  }
  // Stereo s16 must have an alignment of 2 * 2 = 4; an alignment of 0 counts as not given and is
  // accepted.
  if (f.kind != SampleKind::unsupported && align != 0 && align != channels * std::uint32_t(f.bytesPer)) {
    f.kind = SampleKind::unsupported;
    f.bytesPer = 0;
  }
  return f;
}

}  // namespace omb::audio

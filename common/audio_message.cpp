/*
 * Packs and unpacks the sound message byte by byte with shifts, so the wire layout doesn't depend
 * on the machine's byte order.
 */
#include "common/audio_message.h"

namespace omb {

void encodeAudioMessage(std::uint32_t seq, const std::int16_t* samples, Bytes& out) {
  out.resize(kAudioMessageBytes);
  for (int i = 0; i < 4; i++) out[i] = std::uint8_t(seq >> (8 * i));
  for (std::size_t i = 0; i < kAudioSamples; i++) {
    // Unsigned first, so the bytes are cut from the plain bit pattern: -2 becomes 0xFFFE, sent as
    // FE FF.
    auto v = std::uint16_t(samples[i]);
    out[4 + 2 * i] = std::uint8_t(v);
    out[5 + 2 * i] = std::uint8_t(v >> 8);
  }
}

std::optional<AudioMessage> decodeAudioMessage(ByteView msg) {
  // This check bounds the reads below, whose last index is 5 + 2 * 319 = 643.
  if (msg.size() != kAudioMessageBytes) return std::nullopt;
  AudioMessage m;
  m.seq = std::uint32_t(msg[0]) | std::uint32_t(msg[1]) << 8 | std::uint32_t(msg[2]) << 16 |
          std::uint32_t(msg[3]) << 24;
  for (std::size_t i = 0; i < kAudioSamples; i++)
    m.samples[i] = std::int16_t(std::uint16_t(msg[4 + 2 * i] | msg[5 + 2 * i] << 8));
  return m;
}

}  // namespace omb

#pragma once
// The sound message on the "zpa" channel: a sequence number (u32 LE, 1 for
// the first message of a capture run) and 20 ms of 16 kHz mono signed 16-bit
// little-endian samples. 644 bytes each.
#include <array>
#include <cstdint>
#include <optional>

#include "common/bytes.h"

namespace omb {

inline constexpr int kAudioRate = 16000;
inline constexpr std::size_t kAudioSamples = 320;  // 20 ms
inline constexpr std::size_t kAudioMessageBytes = 4 + 2 * kAudioSamples;

using AudioBlock = std::array<std::int16_t, kAudioSamples>;

// Writes one message into `out` (resized to 644 bytes).
void encodeAudioMessage(std::uint32_t seq, const std::int16_t* samples, Bytes& out);

struct AudioMessage {
  std::uint32_t seq = 0;
  AudioBlock samples{};
};

// Nothing unless `msg` is exactly one message long.
std::optional<AudioMessage> decodeAudioMessage(ByteView msg);

}  // namespace omb

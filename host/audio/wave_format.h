#pragma once
// The sample layout of a Windows mix format (WAVEFORMATEX, possibly
// WAVEFORMATEXTENSIBLE), read from its bytes so that it is checked without
// the system.
#include "common/bytes.h"
#include "host/core/platform.h"

namespace omb::audio {

// 32-bit float, 16- or 32-bit integer PCM; any other layout (or a block
// alignment that does not match) keeps rate and channels with the kind
// unsupported, for the message. No channels, or a block too short to be a
// WAVEFORMATEX: all zero.
host::SoundFormat parseWaveFormat(ByteView wfx);

}  // namespace omb::audio

#pragma once
// The viewer's 16 kHz mono sound in a device's mix format: each device
// period pulls from the source just the samples that period spans (linear
// interpolation, on the front pair of channels), so the source is drained
// at the device's pace. No system headers: the format comes from the mix
// format's bytes (host/audio/wave_format.h).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/core/platform.h"
#include "viewer/audio/sound_output.h"

namespace omb::viewer {

class MixConverter {
 public:
  // `mix` must have a rate, channels and a supported kind.
  explicit MixConverter(host::SoundFormat mix);

  // Writes `frames` interleaved frames at `out`.
  void render(SoundSource& src, std::uint8_t* out, std::size_t frames);

 private:
  host::SoundFormat mix_;
  std::uint64_t phase_ = 0;  // between a_ and b_, in 1/rate of an input sample
  float a_ = 0, b_ = 0;      // the two input samples around the next frame
  std::vector<std::int16_t> in_;
};

}  // namespace omb::viewer

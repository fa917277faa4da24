#include "viewer/platform/windows/mix_converter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/audio_message.h"

namespace omb::viewer {
namespace {

// Front left and right lead every standard channel layout: the sound goes
// there, and the centre, surround and low-frequency channels stay silent.
constexpr int kVoiced = 2;

void store(host::SampleKind kind, float v, std::uint8_t* at) {
  switch (kind) {
    case host::SampleKind::f32: {
      float f = v / 32768.0f;
      std::memcpy(at, &f, 4);
      break;
    }
    case host::SampleKind::s16: {
      auto s = std::int16_t(std::lround(std::clamp(v, -32768.0f, 32767.0f)));
      std::memcpy(at, &s, 2);
      break;
    }
    case host::SampleKind::s32: {
      auto s = std::int32_t(std::lround(std::clamp(v, -32768.0f, 32767.0f))) * 65536;
      std::memcpy(at, &s, 4);
      break;
    }
    case host::SampleKind::unsupported:
      break;
  }
}

}  // namespace

MixConverter::MixConverter(host::SoundFormat mix) : mix_(mix) {}

void MixConverter::render(SoundSource& src, std::uint8_t* out, std::size_t frames) {
  const auto rate = std::uint64_t(mix_.rate);
  const std::uint64_t step = std::uint64_t(kAudioRate);
  // Whole input samples passed over by these frames, counted exactly so that
  // the total pulled stays frames × 16000 / rate however the periods fall.
  std::size_t need = std::size_t((phase_ + frames * step) / rate);
  in_.resize(need);
  if (need) src.pull(in_.data(), need);
  std::size_t next = 0;
  const std::size_t frameBytes = std::size_t(mix_.channels) * std::size_t(mix_.bytesPer);
  for (std::size_t f = 0; f < frames; f++) {
    for (; phase_ >= rate; phase_ -= rate) a_ = b_, b_ = in_[next++];
    float v = a_ + (b_ - a_) * float(phase_) / float(rate);
    std::uint8_t* frame = out + f * frameBytes;
    for (int c = 0; c < mix_.channels; c++)
      store(mix_.kind, c < kVoiced ? v : 0.0f, frame + std::size_t(c) * std::size_t(mix_.bytesPer));
    phase_ += step;
  }
  for (; phase_ >= rate; phase_ -= rate) a_ = b_, b_ = in_[next++];
}

}  // namespace omb::viewer

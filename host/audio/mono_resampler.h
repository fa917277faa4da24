#pragma once
// Mono float samples at any rate to signed 16-bit samples at 16 kHz through
// a windowed-sinc filter (speexdsp), keeping its state between calls so that
// no sample is lost or repeated at call boundaries.
#include <cstdint>
#include <memory>
#include <vector>

#include "common/result.h"

struct SpeexResamplerState_;

namespace omb::audio {

class MonoResampler {
 public:
  // `inRate` > 0. An error when the filter cannot be made.
  static Result<std::unique_ptr<MonoResampler>> create(int inRate, int outRate);
  ~MonoResampler();
  MonoResampler(const MonoResampler&) = delete;
  MonoResampler& operator=(const MonoResampler&) = delete;

  // Consumes all of `in` (values in -1..1, clipped beyond) and appends the
  // output samples to `out`.
  void process(const std::vector<float>& in, std::vector<std::int16_t>& out);

 private:
  MonoResampler(SpeexResamplerState_* st, int inRate, int outRate);
  SpeexResamplerState_* st_;
  int inRate_, outRate_;
  std::vector<float> tmp_;
};

}  // namespace omb::audio

#include "host/audio/mono_resampler.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>

namespace omb::audio {

namespace {
// Quality 5 of 10: about 90 dB stop band, under a millisecond of delay and a
// few percent of a core at most for 48 kHz stereo.
constexpr int kQuality = 5;
}  // namespace

Result<std::unique_ptr<MonoResampler>> MonoResampler::create(int inRate, int outRate) {
  if (inRate <= 0 || outRate <= 0) return Error{"采样率无效"};
  int err = 0;
  auto* st = speex_resampler_init(1, spx_uint32_t(inRate), spx_uint32_t(outRate), kQuality, &err);
  if (!st) return Error{std::string("重采样器创建失败: ") + speex_resampler_strerror(err)};
  speex_resampler_skip_zeros(st);
  return std::unique_ptr<MonoResampler>(new MonoResampler(st, inRate, outRate));
}

MonoResampler::MonoResampler(SpeexResamplerState_* st, int inRate, int outRate)
    : st_(st), inRate_(inRate), outRate_(outRate) {}

MonoResampler::~MonoResampler() { speex_resampler_destroy(st_); }

void MonoResampler::process(const std::vector<float>& in, std::vector<std::int16_t>& out) {
  std::size_t pos = 0;
  while (pos < in.size()) {
    spx_uint32_t inLen = spx_uint32_t(std::min<std::size_t>(in.size() - pos, 1u << 16));
    // Room for every sample this input can produce, plus the filter's slack.
    std::size_t room = std::size_t(inLen) * std::size_t(outRate_) / std::size_t(inRate_) + 64;
    tmp_.resize(room);
    spx_uint32_t outLen = spx_uint32_t(room);
    speex_resampler_process_float(st_, 0, in.data() + pos, &inLen, tmp_.data(), &outLen);
    for (spx_uint32_t i = 0; i < outLen; i++) {
      float v = std::clamp(tmp_[i], -1.0f, 1.0f);
      out.push_back(std::int16_t(v * 32767.0f));
    }
    if (inLen == 0 && outLen == 0) break;  // cannot happen with room to spare; never spin
    pos += inLen;
  }
}

}  // namespace omb::audio

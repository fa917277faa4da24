/*
 * Turns recorded sound packets into 16-bit samples for the caller. open refuses a format the mixer
 * cannot read before it makes a resampler, so grab works with a format already checked. Each grab
 * drains waiting packets into one mono buffer and then runs the resampler once over all of it; the
 * resampler keeps its filter state from one grab to the next.
 */
#include "host/audio/loop_capture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "common/audio_message.h"
#include "host/audio/mono_resampler.h"

namespace omb::audio {

using host::SampleKind;

bool supportedFormat(const host::SoundFormat& f) {
  if (f.rate <= 0 || f.channels <= 0) return false;
  switch (f.kind) {
    case SampleKind::f32:
    case SampleKind::s32: return f.bytesPer == 4;
    case SampleKind::s16: return f.bytesPer == 2;
    default: return false;
  }
}

namespace {

// Reads through memcpy because a sample in the packet need not be aligned for its type. Integers
// are divided by their full negative range: for s16, -32768 gives -1.0 and 16384 gives 0.5.
float sampleAt(SampleKind k, const std::uint8_t* p) {
  switch (k) {
    case SampleKind::f32: {
      float v;
      std::memcpy(&v, p, 4);
      // A NaN or infinity would stay in the resampler's filter history and spoil later samples
      // too, so it becomes silence.
      return std::isfinite(v) ? v : 0.0f;
    }
    case SampleKind::s16: {
      std::int16_t v;
      std::memcpy(&v, p, 2);
      return float(v) / 32768.0f;
    }
    case SampleKind::s32: {
      std::int32_t v;
      std::memcpy(&v, p, 4);
      return float(double(v) / 2147483648.0);
    }
    default: return 0.0f;
  }
}

}  // namespace

void mixToMono(const host::SoundFormat& f, const host::SoundPacket& p, std::vector<float>& out) {
  std::size_t frames = p.frames;
  // Returning here for an unsupported format also keeps frameBytes below from being zero when it
  // divides.
  if (p.silent || !supportedFormat(f)) {
    out.insert(out.end(), frames, 0.0f);
    return;
  }
  std::size_t frameBytes = std::size_t(f.channels) * std::size_t(f.bytesPer);
  // With stereo f32 a frame is 8 bytes, so 480 frames with only 3200 bytes give 400 mixed frames
  // and 80 zeros.
  std::size_t whole = std::min(frames, p.data.size() / frameBytes);
  float scale = 1.0f / float(f.channels);
  const std::uint8_t* d = p.data.data();
  for (std::size_t i = 0; i < whole; i++, d += frameBytes) {
    float sum = 0;
    for (int c = 0; c < f.channels; c++) sum += sampleAt(f.kind, d + std::size_t(c) * f.bytesPer);
    out.push_back(sum * scale);
  }
  out.insert(out.end(), frames - whole, 0.0f);
}

Result<std::unique_ptr<LoopCapture>> LoopCapture::open(std::unique_ptr<host::SoundCapture> src) {
  if (!src) return Error{"没有录音"};
  host::SoundFormat f = src->format();
  if (!supportedFormat(f))
    return Error{"不支持的混音格式（采样率 " + std::to_string(f.rate) + " / 声道 " +
                 std::to_string(f.channels) + "）"};
  auto rs = MonoResampler::create(f.rate, kAudioRate);
  if (!rs) return rs.error();
  return std::unique_ptr<LoopCapture>(new LoopCapture(std::move(src), f, std::move(*rs)));
}

LoopCapture::LoopCapture(std::unique_ptr<host::SoundCapture> src, host::SoundFormat fmt,
                         std::unique_ptr<MonoResampler> rs)
    : src_(std::move(src)), fmt_(fmt), rs_(std::move(rs)) {}

// Defined here, where MonoResampler is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
LoopCapture::~LoopCapture() = default;

Result<void> LoopCapture::grab(std::vector<std::int16_t>& out) {
  mono_.clear();
  Result<void> status;
  // The limit bounds the work of one call even if packets keep arriving as fast as they are read.
  for (int i = 0; i < kMaxPacketsPerGrab; i++) {
    auto got = src_->read(pkt_);
    if (!got) {
      status = got.error();
      break;
    }
    if (!*got) break;
    if (pkt_.frames == 0) break;
    mixToMono(fmt_, pkt_, mono_);
  }
  // What arrived before a break still goes out.
  if (!mono_.empty()) rs_->process(mono_, out);
  return status;
}

}  // namespace omb::audio

#pragma once
// The recording of the default output as the sound pump reads it: every
// packet collected so far, mixed to mono and resampled to 16 kHz.
#include <cstdint>
#include <memory>
#include <vector>

#include "common/result.h"
#include "host/core/platform.h"

namespace omb::audio {

// Packets read per grab; the rest wait for the next tick.
inline constexpr int kMaxPacketsPerGrab = 32;

// Rate and channels above zero and a sample kind with its own width.
bool supportedFormat(const host::SoundFormat& f);

// Appends one mono value per frame of `p` (the mean of its channels, in
// -1..1); zeros for a silent packet. Bytes missing from a short packet count
// as silence rather than being read past the end.
void mixToMono(const host::SoundFormat& f, const host::SoundPacket& p, std::vector<float>& out);

class MonoResampler;

class LoopCapture {
 public:
  // Takes the recording; an error (and the recording closed) when its format
  // cannot be used.
  static Result<std::unique_ptr<LoopCapture>> open(std::unique_ptr<host::SoundCapture> src);
  ~LoopCapture();
  LoopCapture(const LoopCapture&) = delete;
  LoopCapture& operator=(const LoopCapture&) = delete;

  const host::SoundFormat& format() const { return fmt_; }
  // Appends 16 kHz samples for everything collected since the last call.
  // An error once the recording broke.
  Result<void> grab(std::vector<std::int16_t>& out);

 private:
  LoopCapture(std::unique_ptr<host::SoundCapture> src, host::SoundFormat fmt,
              std::unique_ptr<MonoResampler> rs);
  std::unique_ptr<host::SoundCapture> src_;
  host::SoundFormat fmt_;
  std::unique_ptr<MonoResampler> rs_;
  host::SoundPacket pkt_;
  std::vector<float> mono_;
};

}  // namespace omb::audio

#pragma once
// Between the host's 20 ms sound messages and the sound device: messages are
// put in sequence order, a short gap is filled with silence, and playing
// starts once `startMs` is buffered. More than `maxMs` buffered is cut back
// to `startMs` by dropping the oldest samples, so playback catches up
// instead of drifting behind; running dry waits for `startMs` again.
//
// Threads: push from the channel's thread, pull from the device's; both
// take the buffer's lock for a short copy.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "common/audio_message.h"
#include "viewer/audio/sound_output.h"

namespace omb::viewer {

struct JitterSettings {
  int startMs = 40;  // buffered before playing starts (again)
  int maxMs = 60;    // above this the oldest samples go
  int maxGapMessages = 5;  // a larger jump in sequence numbers starts over
};

struct JitterStats {
  std::uint64_t played = 0;      // samples handed to the device
  std::uint64_t dropped = 0;     // samples cut to catch up
  std::uint64_t concealed = 0;   // silence put in for lost messages
  std::uint64_t late = 0;        // messages older than what was played, or repeated
  std::uint64_t underruns = 0;   // times the buffer ran dry while playing
};

class JitterBuffer final : public SoundSource {
 public:
  explicit JitterBuffer(JitterSettings s = {});

  void push(const AudioMessage& m);
  // Fills `n` samples: buffered sound, or silence while filling up.
  void pull(std::int16_t* out, std::size_t n) override;
  // Forgets everything (sound switched off).
  void reset();

  std::size_t bufferedSamples() const;
  bool playing() const;
  JitterStats stats() const;

 private:
  void trimLocked();
  const std::size_t start_, max_;
  const std::uint32_t maxGap_;
  mutable std::mutex mu_;
  std::deque<std::int16_t> buf_;
  bool have_ = false;  // a message was taken since the last reset
  std::uint32_t next_ = 0;
  bool playing_ = false;
  JitterStats stats_;
};

}  // namespace omb::viewer

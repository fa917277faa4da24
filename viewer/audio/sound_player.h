#pragma once
// The host's sound played on this computer: messages go through the jitter
// buffer to the sound device, which is open only while sound is on.
#include <atomic>
#include <memory>
#include <mutex>

#include "viewer/audio/jitter_buffer.h"
#include "viewer/audio/sound_output.h"
#include "viewer/ui/ports.h"

namespace omb::viewer {

class SoundPlayer final : public SoundPort {
 public:
  explicit SoundPlayer(SoundOutputOptions opts = {}) : opts_(std::move(opts)) {}
  ~SoundPlayer() override { stop(); }

  std::string start() override;
  void stop() override;
  void push(ByteView msg) override;
  bool healthy() override;
  JitterStats stats() const { return jitter_.stats(); }

 private:
  const SoundOutputOptions opts_;
  JitterBuffer jitter_;  // before out_: the device pulls from it until out_ is gone
  std::mutex mu_;
  std::unique_ptr<SoundOutput> out_;
  std::atomic<bool> on_{false};
};

}  // namespace omb::viewer

#pragma once
// The viewer's sound device: plays 16 kHz mono, asking its source for
// samples whenever the device wants more. The back end lives in
// viewer/platform/<backend>/.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"

namespace omb::viewer {

// Called from the device's own thread; must not block.
class SoundSource {
 public:
  virtual ~SoundSource() = default;
  virtual void pull(std::int16_t* out, std::size_t n) = 0;
};

struct SoundOutputOptions {
  std::string server;  // empty: the user's sound server
  std::string device;  // empty: the default output
  int latencyMs = 30;  // what the device itself buffers
  // A sound server that accepts but never answers fails the open after this.
  int connectTimeoutMs = 3000;
};

// Plays while it lives; no more calls into the source once destroyed.
class SoundOutput {
 public:
  virtual ~SoundOutput() = default;
  // False once the device or the sound server went away.
  virtual bool healthy() = 0;
};

// `source` must outlive the output. The error text is shown to the user.
Result<std::unique_ptr<SoundOutput>> openSoundOutput(SoundSource& source, const SoundOutputOptions& opts = {});

}  // namespace omb::viewer

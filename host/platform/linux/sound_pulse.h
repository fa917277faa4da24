#pragma once
// Loopback recording of the default sink's monitor through PulseAudio.
#include <memory>
#include <string>

#include "host/core/platform.h"

namespace omb::host::linux_impl {

struct PulseOptions {
  std::string server;       // empty: the user's default server (PULSE_SERVER, the session's socket)
  int connectTimeoutMs = 3000;
};

// The recording runs on the library's own thread until the object is
// destroyed. Errors name what failed, in the words shown to the controller.
Result<std::unique_ptr<SoundCapture>> openPulseLoopback(const PulseOptions& opts = {});

}  // namespace omb::host::linux_impl

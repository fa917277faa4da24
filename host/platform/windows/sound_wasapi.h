#pragma once
// What the default output device plays, through WASAPI loopback capture.
#include <memory>

#include "host/core/platform.h"

namespace omb::host::win32 {

// Opens the default render device (console role) for loopback capture in
// shared mode with its mix format, and starts it. COM is initialised on the
// calling thread (multithreaded; a thread already in another apartment is
// accepted) for the life of the recording, which that thread must also end.
// Errors name the failing step with its result code, in the words shown to
// the controller.
Result<std::unique_ptr<SoundCapture>> openWasapiLoopback();

}  // namespace omb::host::win32

#pragma once
// PNG files of straight BGRA pictures through the Windows Imaging Component.
#include "common/result.h"
#include "host/core/platform.h"

namespace omb::host::win32 {

// Initialises COM on the calling thread for the call when it is not yet.
Result<Bytes> encodePngWic(const ClipPicture& pic);

}  // namespace omb::host::win32

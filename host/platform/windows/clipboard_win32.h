#pragma once
// The Windows clipboard as the host's Clipboard: CF_UNICODETEXT for text,
// CF_DIB for pictures, CF_HDROP (with "Preferred DropEffect" copy) for files.
#include <memory>

#include "host/core/platform.h"

namespace omb::host::win32 {

// Every operation opens the clipboard on the calling thread (no owner
// window), retrying for about 275 ms while another program holds it.
std::unique_ptr<Clipboard> makeWin32Clipboard();

}  // namespace omb::host::win32

#pragma once
// The window system's physical key number (QKeyEvent::nativeScanCode) to a
// virtual key of the key table, as the key sits on a US keyboard whatever
// layout is active. Defined once per platform back end.
#include <cstdint>

namespace omb::viewer {

// 0 when the scan code is 0 or names no key of the table.
int vkFromNativeScanCode(std::uint32_t scanCode);

}  // namespace omb::viewer

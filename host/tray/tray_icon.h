#pragma once
// The generated tray icon: a blue rounded square with a white monitor.
#include <cstdint>
#include <vector>

namespace omb::host::tray {

inline constexpr int kIconSize = 32;

// 32 × 32 pixels, top row first, each 0xAARRGGBB (not premultiplied).
std::vector<std::uint32_t> trayIconArgb();

}  // namespace omb::host::tray

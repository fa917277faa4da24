#pragma once
// Windows virtual keys to X keysyms, best candidate first.
#include <cstdint>
#include <vector>

namespace omb::host::x11 {

// Keysyms that stand for `vk`, preferred first; empty when there are none.
std::vector<std::uint32_t> keysymsForVK(std::uint16_t vk);

}  // namespace omb::host::x11

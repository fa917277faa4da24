#pragma once
// Keys to X keysyms, best candidate first.
#include <cstdint>
#include <vector>

#include "host/input/key_codes.h"

namespace omb::host::x11 {

// Keysyms that stand for `k`, preferred first; empty when there are none.
std::vector<std::uint32_t> keysymsFor(Key k);

}  // namespace omb::host::x11

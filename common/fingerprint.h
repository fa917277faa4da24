#pragma once
// A quick fingerprint (FNV-1a) to tell new contents from ones already seen;
// never 0, so 0 can mean "none".
#include <cstdint>

#include "common/bytes.h"

namespace omb {

inline std::uint64_t fingerprint(ByteView b) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t c : b) h = (h ^ c) * 1099511628211ull;
  return h | 1;
}

}  // namespace omb

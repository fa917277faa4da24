#include "relay/platform/release_memory.h"

namespace omb::relay {

// The Windows heap decommits large freed blocks by itself.
void releaseFreedMemory() {}

}  // namespace omb::relay

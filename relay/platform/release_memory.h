#pragma once
// Hands memory the allocator keeps after large frees back to the system.

namespace omb::relay {

void releaseFreedMemory();

}  // namespace omb::relay

#include "relay/platform/release_memory.h"

#include <malloc.h>

namespace omb::relay {

// glibc keeps freed heap pages (large queues that drained, 8 MiB reads)
// resident until asked; malloc_trim returns them from every arena.
void releaseFreedMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace omb::relay

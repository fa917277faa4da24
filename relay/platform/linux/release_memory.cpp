#include "relay/platform/release_memory.h"

#include <malloc.h>

namespace omb::relay {

// glibc keeps freed heap pages (large queues that drained, 8 MiB reads)
// resident until asked; malloc_trim returns them from every arena.
// Under AddressSanitizer the heap is the sanitizer's: glibc's allocator was
// never set up, and malloc_trim would set it up racily from several threads
// at once (a crash, or a broken arena count when a thread exits).
void releaseFreedMemory() {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
  malloc_trim(0);
#endif
}

}  // namespace omb::relay

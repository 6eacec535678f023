#include "platform/heap_release.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qd {

void map_large_blocks_apart() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeReplyBytes));
#endif
}

void release_memory_after_reply(size_t reply_bytes) {
  if (reply_bytes < kLargeReplyBytes) return;
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace qd

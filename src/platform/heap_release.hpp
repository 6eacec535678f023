#pragma once
// Handing freed memory back to the system after large replies. Left to itself glibc keeps it: after the
// first block of megabytes is freed it raises its threshold for mapping blocks apart to that size (up
// to 32 MiB), so the next replies of a whole log come out of the threads' arenas, and what an arena
// frees at its top below twice that threshold stays resident; malloc_trim walks an arena's free lists
// but not its top. The value tree of a large answer (millions of small blocks on a pool thread) stays
// the same way until something trims.
#include <cstddef>

namespace qd {

// Blocks of at least this size are mapped apart; a reply of at least this size is followed by a
// release. Below it a reply leaves too little to be worth the walk over every arena (a catch-up page
// stays under it).
inline constexpr size_t kLargeReplyBytes = size_t{4} << 20;

// Fixes the threshold at kLargeReplyBytes, once at start: a large block is then unmapped the moment it
// is freed, and the arenas give back their free tops as glibc does by default.
void map_large_blocks_apart();
// Returns the allocator's free pages to the system when `reply_bytes` is at least kLargeReplyBytes;
// called once the reply's own buffers are freed, with only what was freed (a buffer kept for the next
// reply is not).
void release_memory_after_reply(size_t reply_bytes);

}  // namespace qd

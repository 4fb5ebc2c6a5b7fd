#include "platform/heap.hpp"

#include <malloc.h>

namespace qx::platform {

void limit_heap_arenas(int arenas) { (void)::mallopt(M_ARENA_MAX, arenas); }

void keep_free_heap(size_t slack) {
    // Setting either value ends glibc's own adjustment of both.
    (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(slack));
    (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(slack / 4));
}

size_t free_heap_bytes() {
    // fordblks counts the free chunks of every arena, those in the fast bins too.
    return ::mallinfo2().fordblks;
}

size_t release_free_heap(size_t slack) {
    const size_t free = free_heap_bytes();
    if (free > slack) (void)::malloc_trim(0);
    return free;
}

}  // namespace qx::platform

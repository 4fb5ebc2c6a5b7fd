// The C library's heap: how many allocation arenas it may keep, and handing
// its free pages back to the system.
//
// Thread contract: limit_heap_arenas and keep_free_heap are for the start of
// the process, before any other thread exists; release_free_heap is safe from
// any thread at any time (the C library takes each arena's lock in turn).
#pragma once

#include <cstddef>

namespace qx::platform {

// At most `arenas` allocation arenas for the whole process. Without a cap
// glibc gives each new thread that meets a busy arena one of its own, up to
// eight per core, and each keeps the pages it ever held.
void limit_heap_arenas(int arenas);

// Lets each arena keep up to `slack` free bytes at its top between uses, and
// serves blocks up to a quarter of it from the arenas, where they are used
// again; larger blocks are mapped on their own and go back at their free.
// Without it glibc hands the top of an arena back at almost every free of a
// large block and maps most blocks past 128 KiB afresh, so work that builds
// the same large buffers again and again (a page's answer) faults every one
// of their pages in again each time.
void keep_free_heap(size_t slack);

// The bytes the heap holds free (allocated from the system, not in use).
size_t free_heap_bytes();

// When the heap holds more than `slack` bytes free, hands the free pages back
// to the system; returns the bytes it held free before.
size_t release_free_heap(size_t slack);

}  // namespace qx::platform

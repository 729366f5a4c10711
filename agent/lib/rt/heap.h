// How the process's heap is run.
#pragma once

namespace quellmar::rt {

// Called once at the start, before other threads exist. On Linux, blocks from MMAP_THRESHOLD bytes up
// (whole lists and tables of the network map) get pages of their own, given back when freed; without
// it glibc raises the threshold after each such block is freed, and the next lists stay in the heap as
// holes that keep their pages. Nothing to do on Windows.
void tune_heap() noexcept;

// Gives the system back the whole pages of freed heap memory, of every thread's heap (Linux:
// malloc_trim). For after a large transient, such as a decoded snapshot of the network map, whose
// small blocks leave holes that the allocator itself never returns. Costs a walk over the free
// memory; nothing to do on Windows.
void release_free_heap() noexcept;

}  // namespace quellmar::rt

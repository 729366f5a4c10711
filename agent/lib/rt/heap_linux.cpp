#include <malloc.h>

#include "rt/heap.h"

namespace quellmar::rt {

namespace {

// Measured with the large-map benchmark's agent, 100,000 peers, 20 s after the map was applied: RSS
// 215 MB with glibc's adaptive threshold, 175 MB with this one. Setting it also stops the adapting.
constexpr int MMAP_THRESHOLD = 256 * 1024;

}  // namespace

void tune_heap() noexcept { mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD); }

void release_free_heap() noexcept { malloc_trim(0); }

}  // namespace quellmar::rt

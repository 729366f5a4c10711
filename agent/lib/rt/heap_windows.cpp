/*
 * Windows keeps both heap calls as no-ops.
 */
#include "rt/heap.h"

namespace quellmar::rt {

void tune_heap() noexcept {}

void release_free_heap() noexcept {}

}  // namespace quellmar::rt

#include "rt/heap.h"

namespace quellmar::rt {

void tune_heap() noexcept {}

}  // namespace quellmar::rt

/*
 * Counts cores from the process's affinity mask, with the hardware thread count as fallback, and
 * lowers a thread one step below normal priority.
 */
#include <windows.h>

#include <bitset>
#include <thread>

#include "rt/usable_cores.h"

namespace quellmar::rt {

unsigned usable_cores() noexcept {
  DWORD_PTR process = 0, system = 0;
  // A failed call or an empty mask falls through to the hardware count; otherwise each set bit is
  // one core.
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0)
    return static_cast<unsigned>(std::bitset<sizeof(DWORD_PTR) * 8>(process).count());
  const unsigned hw = std::thread::hardware_concurrency();
  return hw ? hw : 1;
}

void lower_this_thread_priority() noexcept {
  (void)::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

}  // namespace quellmar::rt

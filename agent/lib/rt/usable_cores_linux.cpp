#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "rt/usable_cores.h"

namespace quellmar::rt {

namespace {
// Against the default 0: about a tenth of a contended core's time (the scheduler's weights 110 and
// 1024), all of an idle one. Measured with the handshake workers of two agents with 40,000
// unreachable peers each and a TCP stream through the exit peer beside them: 0.57-0.64 of the
// stream's rate with one peer at 10, 0.38 at 0; at 19 the workers, starved while holding the
// pool's lock or waking the task, held up the packet thread itself (0.12-0.23, pings of 194 ms).
constexpr int BACKGROUND_NICE = 10;
}  // namespace

unsigned usable_cores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw ? hw : 1;
}

void lower_this_thread_priority() noexcept {
  // On Linux a nice value belongs to the thread given by its id. Raising it needs no privilege.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), BACKGROUND_NICE);
}

}  // namespace quellmar::rt

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "rt/usable_cores.h"

namespace quellmar::rt {

namespace {
// The lowest: against the default 0, about 1.5% of a contended core's time (the scheduler's weights
// 15 and 1024), all of an idle one. Measured with the handshake workers of two agents with 40,000
// unreachable peers each and a TCP stream through the exit peer beside them: 0.92 of the stream's
// rate with one peer (two runs), against 0.57-0.64 at nice 10 and 0.38 at 0. It takes an owner that
// never waits for such a worker (rt::WorkerPool::try_submit, no wake-up from it): before, a worker
// preempted while holding the pool's lock held the packet thread up (0.12-0.23, pings of 194 ms).
constexpr int BACKGROUND_NICE = 19;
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

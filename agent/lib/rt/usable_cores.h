// How many cores this process may run on, and how its threads share them.
//
// How many cores this process may run on: its CPU affinity where the system has one (a process
// started under taskset, a container's cpuset), else the machine's hardware threads; at least 1.
#pragma once

namespace quellmar::rt {

unsigned usable_cores() noexcept;

// Makes the calling thread yield its core to the process's other threads when cores are short:
// for work that may wait, beside work that may not. Best effort: nothing happens where the system
// refuses.
void lower_this_thread_priority() noexcept;

}  // namespace quellmar::rt

// How many cores this process may run on: its CPU affinity where the system has one (a process
// started under taskset, a container's cpuset), else the machine's hardware threads; at least 1.
#pragma once

namespace quellmar::rt {

unsigned usable_cores() noexcept;

}  // namespace quellmar::rt

// Work that grows with the size of the map (a tick's timer pass, the first initiations of a new peer
// set) runs in steps of bounded length, with the loop's other sources served in between.
#pragma once

#include <chrono>

namespace quellmar::dataplane {

// The packet thread's time one such step may take. A packet that comes meanwhile waits for the step
// to end, at every hop of its way (adapter read, socket, adapter write; on both ends of a tunnel).
// Measured with bench/tunnel's map40k (40,000 unreachable peers in the map of both agents, whose
// handshake retries cost 80 to 130 us each and keep the thread busy): the real peer's ping median
// and maximum, and TCP through the exit peer as a share of one peer's, were 1.12 ms, 1.48 ms and 0.37
// with 100 us steps (about one retry a step), 1.86 ms, 2.24 ms and 0.39 with 250 us; shorter runs
// of the ping alone gave 2.9 ms medians with 500 us and 5.4 ms with 1 ms.
inline constexpr std::chrono::microseconds STEP_BUDGET{100};

// Started with the step; spent once its time is up. A step checks after each piece of work, so it
// always does at least one.
class StepBudget {
 public:
  explicit StepBudget(std::chrono::nanoseconds limit) : end_(std::chrono::steady_clock::now() + limit) {}
  bool spent() const noexcept { return std::chrono::steady_clock::now() >= end_; }

 private:
  std::chrono::steady_clock::time_point end_;
};

}  // namespace quellmar::dataplane

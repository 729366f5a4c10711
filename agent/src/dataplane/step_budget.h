// Work that grows with the size of the map (a tick's timer pass, the first initiations of a new peer
// set) runs in steps of bounded length, with the loop's other sources served in between.
#pragma once

#include <chrono>

namespace quellmar::dataplane {

// The packet thread's time one such step may take. A packet that arrives meanwhile waits for the
// step to end, at every hop of a round trip (adapter read, socket, adapter write, on both ends):
// with 40,000 unreachable peers on both agents of bench/tunnel (a handshake retry costs 80 to 130 us),
// the real peer's ping had a median of 53.7 ms with 4 ms steps, 5.4 ms with 1 ms, 2.9 with 500 us,
// 1.7 with 250 us and 1.1 with 100 us, which is one retry a step.
inline constexpr std::chrono::microseconds STEP_BUDGET{250};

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

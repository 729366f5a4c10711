// Sliding window over received transport counters: a counter is accepted once, and only while it is
// within WINDOW of the greatest one accepted. Checking and marking are apart so that a counter is
// recorded only after its packet authenticated.
#pragma once

#include <array>
#include <cstdint>

namespace quellmar::wg {

class ReplayWindow {
 public:
  static constexpr unsigned WORDS = 32;                             // a ring of 2048 bits
  static constexpr std::uint64_t WINDOW = (WORDS - 1) * 64;         // the oldest word is being recycled
  static constexpr std::uint64_t LIMIT = ~std::uint64_t{0} - 8192;  // REJECT_AFTER_MESSAGES

  bool check(std::uint64_t counter) const noexcept {
    if (counter >= LIMIT) return false;
    if (counter > greatest_ || !any_) return true;
    if (greatest_ - counter > WINDOW) return false;
    return !(bits_[(counter >> 6) % WORDS] & bit(counter));
  }

  // Only after check() said yes and the packet authenticated.
  void mark(std::uint64_t counter) noexcept {
    if (!any_ || counter > greatest_) {
      const std::uint64_t top = any_ ? greatest_ >> 6 : ~std::uint64_t{0};
      const std::uint64_t target = counter >> 6;
      std::uint64_t steps = any_ ? target - top : WORDS;
      if (steps > WORDS) steps = WORDS;
      for (std::uint64_t i = 1; i <= steps; ++i) bits_[(top + i) % WORDS] = 0;
      greatest_ = counter;
      any_ = true;
    }
    bits_[(counter >> 6) % WORDS] |= bit(counter);
  }

 private:
  static std::uint64_t bit(std::uint64_t counter) noexcept { return std::uint64_t{1} << (counter & 63); }

  std::array<std::uint64_t, WORDS> bits_{};
  std::uint64_t greatest_ = 0;
  bool any_ = false;
};

}  // namespace quellmar::wg

// Hashing for tables whose iteration order must not be predictable: each table draws its own
// random seed, so the order differs between tables and between runs.
#pragma once

#include <cstdint>
#include <functional>
#include <random>

namespace quellmar::rt {

inline std::uint64_t random_seed() {
  static thread_local std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

inline std::uint64_t mix64(std::uint64_t x) noexcept {
  // splitmix64 finaliser: every input bit reaches every output bit.
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

template <class Key, class Base = std::hash<Key>>
struct SeededHash {
  std::uint64_t seed = random_seed();
  Base base{};
  std::size_t operator()(const Key& k) const noexcept {
    return static_cast<std::size_t>(mix64(static_cast<std::uint64_t>(base(k)) ^ seed));
  }
};

}  // namespace quellmar::rt

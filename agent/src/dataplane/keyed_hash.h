// Keyed hashing for the data plane's tables. Each hasher draws its own random SipHash key, so every
// table walks its entries in an order of its own that changes from run to run, and peers cannot steer
// entries into one bucket by the addresses or keys they announce.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "dataplane/key32.h"
#include "rt/net_addr.h"

namespace quellmar::dataplane {

class KeyedHasher {
 public:
  // A fresh key from the system's secure generator.
  KeyedHasher();

  std::size_t bytes(std::span<const std::uint8_t> data) const noexcept;

  std::size_t operator()(const std::string& s) const noexcept {
    return bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  }
  std::size_t operator()(const Key32& k) const noexcept { return bytes(k); }
  std::size_t operator()(std::uint32_t v) const noexcept {
    const std::array<std::uint8_t, 4> b{static_cast<std::uint8_t>(v >> 24),
                                        static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                                        static_cast<std::uint8_t>(v)};
    return bytes(b);
  }
  // Every field that takes part in equality, so equal addresses hash alike.
  std::size_t operator()(const SocketAddr& a) const noexcept;

 private:
  std::array<std::uint8_t, 16> key_;
};

}  // namespace quellmar::dataplane

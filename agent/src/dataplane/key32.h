// A 32-byte X25519 key as raw bytes: the form in which keys travel in relay frames and sit in the
// data plane's tables.
#pragma once

#include <array>
#include <cstdint>

namespace quellmar::dataplane {

using Key32 = std::array<std::uint8_t, 32>;

}  // namespace quellmar::dataplane

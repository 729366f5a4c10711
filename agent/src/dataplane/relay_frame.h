// Relay frames: WireGuard messages (or a registration) wrapped with the sender's and receiver's
// static public keys, so a relay can forward them between agents that cannot reach each other.
//
//   offset 0   4 bytes  magic "qmR1"
//   offset 4  32 bytes  source key
//   offset 36 32 bytes  destination key (all zero in a registration)
//   offset 68  ...      payload, to the end of the datagram
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dataplane/key32.h"

namespace quellmar::dataplane {

inline constexpr std::array<std::uint8_t, 4> RELAY_MAGIC = {'q', 'm', 'R', '1'};
inline constexpr std::size_t RELAY_HEADER_LEN = 68;

struct RelayFrame {
  Key32 source_key;
  Key32 destination_key;
  // Points into the datagram the frame was parsed from; valid only while that datagram lives.
  std::span<const std::uint8_t> payload;
};

// The registration that makes this agent reachable through the relay: exactly 68 + payload bytes.
std::vector<std::uint8_t> build_relay_registration(const Key32& source_key,
                                                   std::span<const std::uint8_t> payload);

// The header of a frame for `destination_key`, in front of a payload written after it in place.
void write_relay_header(std::span<std::uint8_t, RELAY_HEADER_LEN> out, const Key32& source_key,
                        const Key32& destination_key) noexcept;

// One WireGuard message for `destination_key`: exactly 68 + payload bytes.
std::vector<std::uint8_t> build_relay_data(const Key32& source_key, const Key32& destination_key,
                                           std::span<const std::uint8_t> payload);

// A relay frame when the datagram is at least 68 bytes long and starts with the magic; nothing else
// is checked. Anything else is a direct WireGuard datagram.
std::optional<RelayFrame> parse_relay_frame(std::span<const std::uint8_t> datagram) noexcept;

}  // namespace quellmar::dataplane

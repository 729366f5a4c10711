// Packets that a TUN device with segmentation offload hands over: a TCP/IPv4 packet larger than the
// MTU, which the kernel left for the device to cut into segments, and packets whose transport
// checksum the kernel left to be finished. Both are made whole here, before encryption, so every
// datagram on the wire still carries one packet of at most the MTU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "rt/packet_burst.h"

namespace quellmar::dataplane {

using PacketOffload = rt::PacketOffload;

// The Internet checksum's running sum (RFC 1071) of `data`, added to `sum`.
std::uint32_t checksum_add(std::uint32_t sum, std::span<const std::uint8_t> data) noexcept;
std::uint16_t checksum_fold(std::uint32_t sum) noexcept;

// Finishes the checksum of `packet` in place. False when the offsets lie outside the packet.
bool finish_checksum(std::span<std::uint8_t> packet, const PacketOffload& offload) noexcept;

// Writes segment `index` of the TCP/IPv4 packet `packet` into `out` (at least its headers plus
// segment_size bytes): headers copied, IPv4 total length, identification and checksum, TCP sequence
// number, flags and checksum made its own. The length of the segment, or 0 when there is no such
// segment or `packet` is not TCP over IPv4 with whole headers.
std::size_t tcp4_segment(std::span<const std::uint8_t> packet, std::uint16_t segment_size, std::size_t index,
                         std::span<std::uint8_t> out) noexcept;

// The length that tcp4_segment (`udp` false) or udp4_segment would give for segment `index`, without
// cutting it: 0 when there is no such segment.
std::size_t segment_length(std::span<const std::uint8_t> packet, std::uint16_t segment_size,
                           std::size_t index, bool udp) noexcept;

// The same for UDP/IPv4: datagram `index` of `packet`, each of segment_size payload bytes (the last
// may be shorter), with its own IPv4 total length, identification and checksum, UDP length and
// checksum.
std::size_t udp4_segment(std::span<const std::uint8_t> packet, std::uint16_t segment_size, std::size_t index,
                         std::span<std::uint8_t> out) noexcept;

// Calls each(packet) for what `packet` stands for, in order: itself, its checksum finished, or
// its segments, built in `work`. Nothing for a packet that does not match its offload.
template <class Each>
void for_each_packet(std::span<std::uint8_t> packet, const PacketOffload& offload,
                     std::span<std::uint8_t> work, Each&& each) {
  if (offload.segment_size == 0) {
    if (offload.needs_checksum && !finish_checksum(packet, offload)) return;
    each(std::span<const std::uint8_t>(packet));
    return;
  }
  for (std::size_t i = 0;; ++i) {
    const std::size_t n = offload.udp ? udp4_segment(packet, offload.segment_size, i, work)
                                      : tcp4_segment(packet, offload.segment_size, i, work);
    if (n == 0) return;
    each(std::span<const std::uint8_t>(work.first(n)));
  }
}

}  // namespace quellmar::dataplane

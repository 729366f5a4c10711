// Packets bound for the adapter, merged as the kernel's own receive offload merges them: consecutive
// TCP segments of one flow in sequence, or consecutive UDP datagrams of one flow of one size (the
// last may be shorter), go to a device with segmentation offload as one packet with the segment size
// beside it, which the kernel takes whole (one write, and one pass of its stack instead of one per
// packet). Only packets that sit next to each other in the queue are merged, so the order of packets
// is kept, and only packets that the kernel would cut out of the merged one again byte for byte:
// consecutive IPv4 identifications, and transport checksums that hold (a packet whose checksum is
// wrong is written alone, for the kernel to drop as it drops any such packet).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quellmar::tun {

using PacketView = std::span<const std::uint8_t>;

struct MergedRun {
  std::size_t count = 1;           // packets merged, from the first one on
  std::uint16_t segment_size = 0;  // payload bytes of each but the last; 0 when count is 1
  std::uint16_t header_len = 0;    // IPv4 and TCP or UDP headers
  bool udp = false;
  // The run takes every packet given and nothing ended it: a packet that comes next could still
  // belong to it.
  bool open = false;
};

// Kinds of packets that may be merged; a device takes TCP segments, UDP datagrams, or both.
struct MergeKinds {
  bool tcp = false;
  bool udp = false;
};

// The most packets in one merged packet, as the kernel's receive offload.
inline constexpr std::size_t MAX_MERGED_PACKETS = 64;
// The largest merged packet: what one IPv4 length field can say.
inline constexpr std::size_t MAX_MERGED_BYTES = 65535;

// How many of `packets`, from the first on, merge into one packet: at least 1.
MergedRun mergeable_run(std::span<const PacketView> packets, MergeKinds kinds,
                        std::size_t max_bytes = MAX_MERGED_BYTES);

// The headers of the merged packet of `run` (count of at least 2) into `out`, of run.header_len
// bytes: the first packet's headers with the total length and the IPv4 checksum of the whole, for
// TCP PSH when any had it, for UDP the length of the whole, and in the transport checksum field the
// pseudo-header's sum, which the kernel expects of a packet whose checksum it is to finish. The
// merged packet is these headers followed by each packet's payload in order.
void merged_headers(std::span<const PacketView> packets, const MergedRun& run, std::span<std::uint8_t> out);

// The largest header_len of a merged packet.
inline constexpr std::size_t MAX_MERGED_HEADERS = 20 + 60;

}  // namespace quellmar::tun

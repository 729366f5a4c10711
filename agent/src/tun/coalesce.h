// TCP/IPv4 segments bound for the adapter, merged as the kernel's own receive offload merges them:
// consecutive segments of one flow, in sequence, go to a device with segmentation offload as one
// packet with the segment size beside it, which the kernel takes whole (one write, and one pass of
// its stack instead of one per segment). Only packets that sit next to each other in the queue are
// merged, so the order of packets is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quellmar::tun {

struct MergedSegments {
  std::size_t count = 1;           // packets merged, from the first one on
  std::uint16_t segment_size = 0;  // payload bytes of each but the last; 0 when count is 1
  std::uint16_t header_len = 0;    // IPv4 and TCP headers
};

// How many of `packets`, from the first on, merge into one packet of at most `max_bytes`: at least 1.
MergedSegments mergeable_run(std::span<const std::vector<std::uint8_t>> packets, std::size_t max_bytes);

// The merged packet of `run` (count of at least 2) into `out`: the first packet's headers with the
// total length and the IPv4 checksum of the whole, PSH when any had it, the payloads in order, and
// in the TCP checksum field the pseudo-header's sum, which the kernel expects of a packet whose
// checksum it is to finish.
void merge_run(std::span<const std::vector<std::uint8_t>> packets, const MergedSegments& run,
               std::vector<std::uint8_t>& out);

}  // namespace quellmar::tun

// The adapter writer's merge over packets an authenticated peer may shape at will: whatever merges
// must be what the kernel cuts out of the merged packet again, byte for byte, and nothing may be read
// or written outside the packets.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "dataplane/segmentation.h"
#include "tun/coalesce.h"

using quellmar::tun::PacketView;

// Input: packets, each a 2-byte length (big endian) and that many bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::size_t at = 0; at + 2 <= size && packets.size() < 80;) {
    const std::size_t n = std::min<std::size_t>(std::size_t{data[at]} << 8 | data[at + 1], size - at - 2);
    packets.emplace_back(data + at + 2, data + at + 2 + n);
    at += 2 + n;
  }
  std::vector<PacketView> views(packets.begin(), packets.end());
  for (bool tcp : {false, true}) {
    for (bool udp : {false, true}) {
      const auto run = quellmar::tun::mergeable_run(views, {tcp, udp});
      if (run.count < 1 || run.count > std::max<std::size_t>(views.size(), 1)) __builtin_trap();
      if (run.count == 1) continue;
      if (run.header_len > quellmar::tun::MAX_MERGED_HEADERS || run.count > quellmar::tun::MAX_MERGED_PACKETS)
        __builtin_trap();
      std::vector<std::uint8_t> merged(run.header_len);
      quellmar::tun::merged_headers(views, run, merged);
      for (std::size_t i = 0; i < run.count; ++i) {
        if (views[i].size() <= run.header_len) __builtin_trap();
        merged.insert(merged.end(), views[i].begin() + run.header_len, views[i].end());
      }
      if (merged.size() > quellmar::tun::MAX_MERGED_BYTES) __builtin_trap();
      // The kernel cuts a merged packet as the reader's segmentation does; its checksum field holds
      // the pseudo-header's sum, finished first as the kernel finishes it.
      quellmar::dataplane::PacketOffload offload{run.segment_size, true, 20,
                                                 static_cast<std::uint16_t>(run.udp ? 6 : 16), run.udp};
      if (!quellmar::dataplane::finish_checksum(merged, offload)) __builtin_trap();
      std::vector<std::uint8_t> segment(65535);
      for (std::size_t i = 0; i < run.count; ++i) {
        const std::size_t n = run.udp
                                  ? quellmar::dataplane::udp4_segment(merged, run.segment_size, i, segment)
                                  : quellmar::dataplane::tcp4_segment(merged, run.segment_size, i, segment);
        if (n != views[i].size() || !std::equal(segment.begin(), segment.begin() + n, views[i].begin()))
          __builtin_trap();
      }
    }
  }
  return 0;
}

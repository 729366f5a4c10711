/*
 * Fuzz target for relay frames: any datagram the parser accepts must be rebuilt byte for byte from
 * its parsed keys and payload, or the run traps.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "dataplane/relay_frame.h"

// Parsing and rebuilding a frame must give back the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> datagram(data, size);
  auto frame = quellmar::dataplane::parse_relay_frame(datagram);
  if (!frame) return 0;
  // The payload must be a view into the input itself, its tail past the first 68 bytes, not a
  // copy.
  if (frame->payload.data() != data + 68 || frame->payload.size() != size - 68) __builtin_trap();
  auto rebuilt =
      quellmar::dataplane::build_relay_data(frame->source_key, frame->destination_key, frame->payload);
  if (!std::equal(rebuilt.begin(), rebuilt.end(), datagram.begin(), datagram.end())) __builtin_trap();
  return 0;
}

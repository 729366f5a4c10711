/*
 * Builds and parses relay frames: a 4-byte magic, the source key, the destination key, then the
 * payload. build_frame serves both registrations and data frames. write_relay_header writes the
 * same 68-byte header into a caller's buffer in place. parse_relay_frame checks only the length
 * and the magic, and returns a view into the datagram.
 */
#include "dataplane/relay_frame.h"

#include <algorithm>

namespace quellmar::dataplane {

namespace {

constexpr Key32 ZERO_KEY{};

// A 100-byte payload gives 4 + 32 + 32 + 100 = 168 bytes.
std::vector<std::uint8_t> build_frame(const Key32& source_key, const Key32& destination_key,
                                      std::span<const std::uint8_t> payload) {
  // Reserving the exact size first keeps this to one allocation without zero-filling the payload area.
  std::vector<std::uint8_t> out;
  out.reserve(RELAY_HEADER_LEN + payload.size());
  out.insert(out.end(), RELAY_MAGIC.begin(), RELAY_MAGIC.end());
  out.insert(out.end(), source_key.begin(), source_key.end());
  out.insert(out.end(), destination_key.begin(), destination_key.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace

// The fixed-extent span guarantees 68 writable bytes; anything past them is left untouched.
void write_relay_header(std::span<std::uint8_t, RELAY_HEADER_LEN> out, const Key32& source_key,
                        const Key32& destination_key) noexcept {
  auto at = std::copy(RELAY_MAGIC.begin(), RELAY_MAGIC.end(), out.begin());
  at = std::copy(source_key.begin(), source_key.end(), at);
  std::copy(destination_key.begin(), destination_key.end(), at);
}

std::vector<std::uint8_t> build_relay_registration(const Key32& source_key,
                                                   std::span<const std::uint8_t> payload) {
  // A registration differs from a data frame only in passing ZERO_KEY as the destination.
  return build_frame(source_key, ZERO_KEY, payload);
}

std::vector<std::uint8_t> build_relay_data(const Key32& source_key, const Key32& destination_key,
                                           std::span<const std::uint8_t> payload) {
  return build_frame(source_key, destination_key, payload);
}

std::optional<RelayFrame> parse_relay_frame(std::span<const std::uint8_t> datagram) noexcept {
  if (datagram.size() < RELAY_HEADER_LEN) return std::nullopt;
  if (!std::equal(RELAY_MAGIC.begin(), RELAY_MAGIC.end(), datagram.begin())) return std::nullopt;
  RelayFrame frame;
  // Offsets 4 and 36 follow the magic and the source key. A datagram of exactly 68 bytes yields an
  // empty payload.
  std::copy_n(datagram.begin() + 4, 32, frame.source_key.begin());
  std::copy_n(datagram.begin() + 36, 32, frame.destination_key.begin());
  frame.payload = datagram.subspan(RELAY_HEADER_LEN);
  return frame;
}

}  // namespace quellmar::dataplane

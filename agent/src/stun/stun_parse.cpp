/*
 * Builds STUN Binding requests and reads the IPv4 XOR-MAPPED-ADDRESS out of Binding success
 * responses. A request is a bare 20-byte header with the fixed magic cookie and a random
 * transaction id. The parser checks size, type and id in that order, then walks the attributes
 * from offset 20. The walk ends at the first XOR-MAPPED-ADDRESS whose value is at least 8 bytes,
 * or fails when an attribute or the next header no longer fits, or after MAX_ATTRIBUTES
 * attributes.
 */
#include <algorithm>

#include <fmt/format.h>
#include <sodium.h>

#include "stun/stun.h"

namespace quellmar::stun {

namespace {

// Big-endian 16 bits at `at`; the caller makes sure that at + 1 lies within `b`.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// The cookie in network byte order; it is also the XOR key of the address, and its first two bytes
// key the port.
constexpr std::array<std::uint8_t, 4> COOKIE_BYTES = {MAGIC_COOKIE >> 24, (MAGIC_COOKIE >> 16) & 0xff,
                                                      (MAGIC_COOKIE >> 8) & 0xff, MAGIC_COOKIE & 0xff};

}  // namespace

TransactionId random_transaction_id() {
  TransactionId id;
  // randombytes_buf needs no sodium_init and cannot fail.
  randombytes_buf(id.data(), id.size());
  return id;
}

std::array<std::uint8_t, HEADER_LEN> build_binding_request(const TransactionId& txid) noexcept {
  std::array<std::uint8_t, HEADER_LEN> req{};
  req[0] = BINDING_REQUEST >> 8;
  req[1] = BINDING_REQUEST & 0xff;
  std::copy(COOKIE_BYTES.begin(), COOKIE_BYTES.end(), req.begin() + 4);
  std::copy(txid.begin(), txid.end(), req.begin() + 8);
  return req;
}

std::string binding_type_error(std::uint16_t type) {
  return fmt::format("not a STUN binding success response (type 0x{:04x})", type);
}

Result<SocketAddr, std::string> parse_binding_response(std::span<const std::uint8_t> bytes,
                                                       const TransactionId& txid) {
  const std::size_t size = bytes.size();
  if (size < HEADER_LEN) return fail(std::string(ERR_TOO_SHORT));
  if (std::uint16_t type = be16(bytes, 0); type != BINDING_SUCCESS) return fail(binding_type_error(type));
  // Bytes 8 to 19 hold the id; size >= 20 was checked above, so this read stays in range.
  if (!std::equal(txid.begin(), txid.end(), bytes.begin() + 8)) return fail(std::string(ERR_TXID_MISMATCH));
  // The first attribute header needs 4 bytes past the 20-byte header.
  if (size < HEADER_LEN + 4) return fail(std::string(ERR_NO_XOR_MAPPED));

  std::size_t p = HEADER_LEN;
  for (int examined = 1;; ++examined) {
    const std::uint16_t type = be16(bytes, p);
    const std::size_t length = be16(bytes, p + 2);
    // An attribute whose value runs past the datagram ends the walk with no address, even when one
    // would follow.
    if (p + 4 + length > size) return fail(std::string(ERR_NO_XOR_MAPPED));
    // A shorter XOR-MAPPED-ADDRESS is skipped, not an error; byte p + 4 (reserved) is never read,
    // and p + 5 is the family.
    if (type == ATTR_XOR_MAPPED_ADDRESS && length >= 8) {
      if (bytes[p + 5] != 0x01) return fail(std::string(ERR_NOT_IPV4));
      SocketAddr addr;
      // Example: 0xeb7e ^ 0x2112 = 0xca6c = 51820.
      addr.port = static_cast<std::uint16_t>(be16(bytes, p + 6) ^ (MAGIC_COOKIE >> 16));
      for (std::size_t i = 0; i < 4; ++i) addr.ip.bytes[i] = bytes[p + 8 + i] ^ COOKIE_BYTES[i];
      return addr;
    }
    // The padding of the last attribute may be missing: only the next header has to fit.
    const std::size_t q = (p + 4 + length + 3) & ~std::size_t{3};
    if (examined == MAX_ATTRIBUTES || q + 4 > size) return fail(std::string(ERR_NO_XOR_MAPPED));
    p = q;
  }
}

}  // namespace quellmar::stun

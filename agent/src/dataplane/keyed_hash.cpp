/*
 * Each hasher draws its 16-byte key once from libsodium's random generator; every overload turns
 * its input into bytes for crypto_shorthash, whose 8 output bytes are read big-endian.
 */
#include "dataplane/keyed_hash.h"

#include <sodium.h>

namespace quellmar::dataplane {

static_assert(crypto_shorthash_KEYBYTES == 16 && crypto_shorthash_BYTES == 8);

KeyedHasher::KeyedHasher() { randombytes_buf(key_.data(), key_.size()); }

std::size_t KeyedHasher::bytes(std::span<const std::uint8_t> data) const noexcept {
  std::uint8_t out[crypto_shorthash_BYTES];
  crypto_shorthash(out, data.data(), data.size(), key_.data());
  std::uint64_t h = 0;
  for (std::uint8_t b : out) h = h << 8 | b;
  // Where size_t is 32 bits, the cast keeps only the low half of the hash.
  return static_cast<std::size_t>(h);
}

std::size_t KeyedHasher::operator()(const SocketAddr& a) const noexcept {
  // Sized for the longest case (tag, 16 address bytes, port, flow info, scope id); an IPv4 address
  // uses 15 of the 27 bytes.
  std::array<std::uint8_t, 1 + 16 + 2 + 4 + 4> buf{};
  std::size_t n = 0;
  // The family tag keeps an IPv4 run from hashing like an IPv6 run of the same leading bytes.
  buf[n++] = a.ip.v6 ? 6 : 4;
  const std::size_t ip_len = a.ip.v6 ? 16 : 4;
  for (std::size_t i = 0; i < ip_len; ++i) buf[n++] = a.ip.bytes[i];
  buf[n++] = static_cast<std::uint8_t>(a.port >> 8);
  buf[n++] = static_cast<std::uint8_t>(a.port);
  for (std::uint32_t v : {a.flowinfo, a.scope_id})
    for (int shift = 24; shift >= 0; shift -= 8) buf[n++] = static_cast<std::uint8_t>(v >> shift);
  return bytes({buf.data(), n});
}

}  // namespace quellmar::dataplane

// The primitives of the protocol over OpenSSL 3 EVP and libsodium: BLAKE2s-256, HMAC-BLAKE2s and its
// HKDF, keyed BLAKE2s-128, ChaCha20-Poly1305 (handshake and transport), XChaCha20-Poly1305 (cookies),
// X25519, random bytes, wiping and constant-time comparison. Internal to the engine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "wg/transport.h"
#include "wg/tunnel.h"

struct evp_md_ctx_st;
struct evp_mac_ctx_st;
struct evp_cipher_ctx_st;

namespace quellmar::wg::crypto {

inline constexpr std::size_t HASH_LEN = 32;
inline constexpr std::size_t MAC_LEN = 16;
inline constexpr std::size_t TAG_LEN = 16;
inline constexpr std::size_t XNONCE_LEN = 24;

using Hash = std::array<std::uint8_t, HASH_LEN>;
using Mac = std::array<std::uint8_t, MAC_LEN>;
using Bytes = std::span<const std::uint8_t>;

void wipe(void* p, std::size_t n) noexcept;
template <class T, std::size_t N>
void wipe(std::array<T, N>& a) noexcept {
  wipe(a.data(), sizeof(T) * N);
}
bool equal(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept;  // constant time
bool is_zero(const std::uint8_t* p, std::size_t n) noexcept;                       // constant time

void random_bytes(std::span<std::uint8_t> out) noexcept;
// SipHash-2-4 with a 16-byte key, for spreading values an outsider picks over a table.
std::uint64_t short_hash(const std::array<std::uint8_t, 16>& key, Bytes data) noexcept;
std::uint32_t random_below(std::uint32_t bound) noexcept;

Key32 generate_private_key() noexcept;
Key32 x25519_base(const Key32& private_key) noexcept;
// False when the result is all zeros (the peer gave a low-order point).
bool x25519(Key32& shared, const Key32& private_key, const Key32& public_key) noexcept;

// Reusable contexts for handshake work, so a handshake does not set up OpenSSL state each time. One
// set serves every tunnel a thread works for (this_thread()); a set is used by one thread at a time.
class Primitives {
 public:
  // The calling thread's set, made at its first use (std::bad_alloc when that fails) and kept until
  // the process exits.
  static Primitives& this_thread();

  Primitives();
  ~Primitives();
  Primitives(const Primitives&) = delete;
  Primitives& operator=(const Primitives&) = delete;

  void hash(Hash& out, std::initializer_list<Bytes> parts) noexcept;
  void hmac(Hash& out, const Hash& key, std::initializer_list<Bytes> parts) noexcept;
  // HKDF as the Noise framework uses it: up to three 32-byte outputs from chaining key and input.
  void hkdf(const Hash& chaining_key, Bytes input, Hash* out1, Hash* out2, Hash* out3) noexcept;
  // Keyed BLAKE2s with a 16-byte output; key of 1..32 bytes.
  void mac(Mac& out, Bytes key, Bytes data) noexcept;
  // ChaCha20-Poly1305 with the 96-bit nonce 0^32 || counter (little endian); `out` holds plain + 16.
  void seal(const Key32& key, std::uint64_t counter, Bytes plain, Bytes ad, std::uint8_t* out) noexcept;
  bool open(const Key32& key, std::uint64_t counter, Bytes sealed, Bytes ad, std::uint8_t* out) noexcept;

 private:
  evp_md_ctx_st* md_;
  evp_mac_ctx_st* mac_;
  evp_cipher_ctx_st* aead_;
};

// XChaCha20-Poly1305 for cookie replies; `out` of sealed.size() - 16 / plain.size() + 16 bytes.
bool xopen(const Key32& key, const std::uint8_t* nonce, Bytes sealed, Bytes ad, std::uint8_t* out) noexcept;
void xseal(const Key32& key, const std::uint8_t* nonce, Bytes plain, Bytes ad, std::uint8_t* out) noexcept;

// A fresh id for a TransportKey.
std::uint64_t new_transport_key_id() noexcept;

// One transport key in one direction, set up once and reused for every packet.
class TransportCipher {
 public:
  TransportCipher(const Key32& key, bool encrypt);
  ~TransportCipher();
  TransportCipher(const TransportCipher&) = delete;
  TransportCipher& operator=(const TransportCipher&) = delete;

  // `out` receives len + 16 bytes; in and out may be the same buffer.
  bool seal(std::uint64_t counter, const std::uint8_t* in, std::size_t len, std::uint8_t* out) noexcept;
  // `sealed_len` includes the tag; `out` receives sealed_len - 16 bytes, wiped again on failure.
  bool open(std::uint64_t counter, const std::uint8_t* in, std::size_t sealed_len,
            std::uint8_t* out) noexcept;

 private:
  evp_cipher_ctx_st* ctx_;
};

}  // namespace quellmar::wg::crypto

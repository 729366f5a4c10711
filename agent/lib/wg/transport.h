// Transport messages sealed and opened away from their tunnel: the tunnel's owner assigns each data
// message its keypair and counter (Tunnel::prepare_seal, Tunnel::prepare_open), any thread then seals
// or opens the payload with the key alone, and the owner finishes opened messages in the order they
// came (Tunnel::finish_open). A key travels as a copy with an id of its own, so a batch in flight
// never refers to a keypair that the tunnel may replace meanwhile.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct evp_cipher_ctx_st;

namespace quellmar::wg {

struct TransportKey {
  std::uint64_t id = 0;  // one per key and direction in the process; 0 for none
  std::array<std::uint8_t, 32> bytes{};
};

// Wipes the key's bytes.
void wipe(TransportKey& key) noexcept;

// ChaCha20-Poly1305 for one thread, with a key that may change from one message to the next; the key
// is set up again only when its id changes. Not for several threads at once: each has its own.
class TransportAead {
 public:
  TransportAead();
  ~TransportAead();
  // The calling thread's own, owned by the process (so that no thread-local destructor runs at a
  // thread's exit, which MinGW's emulated thread-local storage does not survive). Throws
  // std::bad_alloc when it cannot be made.
  static TransportAead& this_thread();
  TransportAead(const TransportAead&) = delete;
  TransportAead& operator=(const TransportAead&) = delete;

  // `out` receives len + 16 bytes: the sealed payload and its tag; `in` may be `out`.
  bool seal(const TransportKey& key, std::uint64_t counter, const std::uint8_t* in, std::size_t len,
            std::uint8_t* out) noexcept;
  // `sealed_len` includes the tag; `out` receives sealed_len - 16 bytes, wiped again on failure.
  bool open(const TransportKey& key, std::uint64_t counter, const std::uint8_t* in, std::size_t sealed_len,
            std::uint8_t* out) noexcept;

 private:
  evp_cipher_ctx_st* seal_;
  evp_cipher_ctx_st* open_;
  std::uint64_t seal_key_ = 0;
  std::uint64_t open_key_ = 0;
};

}  // namespace quellmar::wg

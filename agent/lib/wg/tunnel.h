// The userspace WireGuard protocol engine: one `Tunnel` per peer, no I/O of its own.
//
// The caller owns every buffer: each call writes into `out`, and a result that carries bytes refers into
// that buffer, so the caller copies them before reusing it. A tunnel is used by one thread at a time.
//
// What the caller can rely on:
// - encapsulate: with a usable session the datagram is a data message of exactly the packet length plus
//   32 bytes (16-byte header, the packet unpadded, 16-byte tag). Receivers take the inner length from the
//   IP header, so the optional padding to 16 bytes is not sent and "length + 32" always suffices. Without
//   a session the packet is held back (bounded queue, oldest dropped first) and a handshake initiation
//   (148 bytes) is returned, or Done when a handshake is already under way. An empty packet with a
//   session gives a keepalive; without one, just the initiation.
// - decapsulate: a datagram to send back (handshake response, a held-back packet or a keepalive after the
//   handshake completes), a decrypted IPv4 or IPv6 packet trimmed to its IP length, a cookie reply,
//   Done (keepalive, cookie reply received) or an error. After WriteToNetwork, calling again with an
//   empty datagram gives the next held-back packet until Done.
// - under load (more handshake messages than the guard's rate), an initiation or response whose MAC2
//   is not valid for its source is answered with WriteCookieReply and costs no Diffie-Hellman work.
//   The cookie reply is unauthenticated: it goes back to the datagram's source only, and says nothing
//   about where the peer is.
// - update_timers: handshake retries, rekeying, keepalives and held-back packets come out one per call;
//   ConnectionExpired once, when the connection died (after which the tunnel is back to fresh).
// Per-packet calls never throw and allocate nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "wg/transport.h"

namespace quellmar::wg {

using Key32 = std::array<std::uint8_t, 32>;

// Monotonic time source; tests inject their own.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

class HandshakeGuard;

// A data message whose payload is still to be sealed or opened with `key` (transport.h). The key is
// the tunnel's own: copy it before the next call on the tunnel.
struct SealTicket {
  const TransportKey* key;
  std::uint64_t counter;
};
struct OpenTicket {
  const TransportKey* key;
  std::uint64_t counter;
  std::uint64_t key_id;
  std::uint32_t index;
};

// A handshake initiation whose Diffie-Hellman work runs elsewhere: the tunnel's owner defers it into
// this (Tunnel::update_timers, Tunnel::initiate_deferred), compute_initiation does the work on any
// thread, and Tunnel::finish_initiation on the owner makes the result the tunnel's handshake and its
// message, or drops it when the tunnel moved on meanwhile. Its secrets are wiped with it.
struct InitiationWork {
  InitiationWork() = default;
  InitiationWork(const InitiationWork&) = delete;
  InitiationWork& operator=(const InitiationWork&) = delete;
  ~InitiationWork() { clear(); }
  void clear() noexcept;

  // Given by the tunnel.
  std::uint64_t id = 0;  // which deferral of which tunnel
  Key32 peer_public{};
  Key32 static_public{};
  Key32 static_private{};  // only while the static-static secret is still to be computed
  Key32 static_static{};
  bool static_static_known = false;
  std::array<std::uint8_t, 12> timestamp{};
  // Made by compute_initiation: the message's bytes 8 to 116, and the handshake state behind it.
  std::array<std::uint8_t, 108> body{};
  Key32 ephemeral_private{};
  std::array<std::uint8_t, 32> chaining_key{}, hash{};
  bool ok = false;
};

// The expensive part of an initiation: the ephemeral key and the two scalar multiplications (three
// the first time for a peer). Any thread; touches nothing but `work` and the thread's own contexts.
void compute_initiation(InitiationWork& work) noexcept;

enum class WgError : std::uint8_t {
  ConnectionExpired,          // the timer rules gave up on the connection; replace or reuse the tunnel
  DestinationBufferTooSmall,  // `out` cannot hold the result; nothing was consumed
  InvalidPacket,              // short, oversize, unknown type, non-zero reserved bytes, or not IP inside
  InvalidMac,                 // MAC1 of a handshake message does not match
  InvalidAeadTag,             // authentication failed
  WrongIndex,                 // the receiver index names no keypair or handshake of this tunnel
  InvalidCounter,             // replayed, outside the replay window, or past REJECT_AFTER_MESSAGES
  WrongKey,                   // an initiation from a static key other than the peer's
  InvalidTai64nTimestamp,     // an initiation not newer than the newest one accepted
  UnexpectedPacket,           // a response or cookie reply when no handshake waits for it
  NoCurrentSession,           // the keypair it was sent on is past REJECT_AFTER_TIME
  InvalidPublicKey,           // a Diffie-Hellman result of all zeros (low-order point)
  RateLimited,                // under load: over its source's share of handshakes or cookie replies
};

std::string_view to_string(WgError e) noexcept;

struct TunnResult {
  enum class Kind : std::uint8_t {
    Done,
    WriteToNetwork,
    WriteToTunnelV4,
    WriteToTunnelV6,
    WriteCookieReply,  // to the datagram's source alone; never a sign of the peer
    Err,
  };
  Kind kind = Kind::Done;
  std::span<std::uint8_t> data;  // refers into the caller's output buffer
  WgError error = WgError::InvalidPacket;

  static TunnResult done() noexcept { return {}; }
  static TunnResult network(std::span<std::uint8_t> d) noexcept { return {Kind::WriteToNetwork, d, {}}; }
  static TunnResult tunnel_v4(std::span<std::uint8_t> d) noexcept { return {Kind::WriteToTunnelV4, d, {}}; }
  static TunnResult tunnel_v6(std::span<std::uint8_t> d) noexcept { return {Kind::WriteToTunnelV6, d, {}}; }
  static TunnResult cookie_reply(std::span<std::uint8_t> d) noexcept {
    return {Kind::WriteCookieReply, d, {}};
  }
  static TunnResult err(WgError e) noexcept { return {Kind::Err, {}, e}; }
};

// Sizes callers size their buffers by.
inline constexpr std::size_t HANDSHAKE_INITIATION_SIZE = 148;
inline constexpr std::size_t HANDSHAKE_RESPONSE_SIZE = 92;
inline constexpr std::size_t COOKIE_REPLY_SIZE = 64;
inline constexpr std::size_t DATA_OVERHEAD = 32;  // 16-byte header + 16-byte tag

// Where a datagram came from: cookies are bound to its address and port, and under load handshake
// messages are limited per address. A default value stands for "not known"; all such share one limit.
struct SourceAddress {
  std::array<std::uint8_t, 16> ip{};  // IPv4 in the first four bytes
  std::uint8_t ip_len = 0;            // 4, 16, or 0 when not known
  std::uint16_t port = 0;

  static SourceAddress v4(std::span<const std::uint8_t, 4> ip, std::uint16_t port) noexcept;
  static SourceAddress v6(std::span<const std::uint8_t, 16> ip, std::uint16_t port) noexcept;
};

class Tunnel {
 public:
  // Own static private key, the peer's static public key, no pre-shared key, no persistent keepalive.
  // The indices this tunnel puts on the wire are derived from `local_index` (local_index * 256 + a
  // per-handshake byte), so they stay distinct between its own keypairs. Without a guard the tunnel
  // makes one of its own; tunnels of one device share theirs (see handshake_guard.h), whose static
  // key must be this tunnel's (else std::invalid_argument).
  Tunnel(const Key32& static_private, const Key32& peer_static_public, std::uint32_t local_index,
         Clock clock = {});
  Tunnel(const Key32& static_private, const Key32& peer_static_public, std::uint32_t local_index,
         std::shared_ptr<HandshakeGuard> guard, Clock clock = {});
  ~Tunnel();
  Tunnel(Tunnel&&) noexcept;
  Tunnel& operator=(Tunnel&&) noexcept;
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  TunnResult encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out) noexcept;
  TunnResult decapsulate(std::span<const std::uint8_t> datagram, const SourceAddress& from,
                         std::span<std::uint8_t> out) noexcept;
  // The source not known.
  TunnResult decapsulate(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out) noexcept;
  TunnResult update_timers(std::span<std::uint8_t> out) noexcept;
  // The same, but an initiation that a timer rule calls for is deferred into `work` (`deferred` set,
  // and the result is Done): from then on, until finish_initiation, the handshake counts as under way.
  TunnResult update_timers(std::span<std::uint8_t> out, InitiationWork& work, bool& deferred) noexcept;
  // The initiation that encapsulating an empty packet gives (or, with `restart`, that
  // initiate_new_handshake gives), deferred into `work` (`deferred` set, Done); with a usable session
  // a keepalive in `out` as encapsulate gives it; Done when a handshake is under way (not restarted).
  TunnResult initiate_deferred(std::span<std::uint8_t> out, InitiationWork& work, bool restart,
                               bool& deferred) noexcept;
  // The 148-byte initiation in `out` once its work is computed, now the tunnel's handshake; Done when
  // the tunnel has moved on since it deferred it (a newer initiation, a completed handshake, an
  // expiry), or an error when the work failed.
  TunnResult finish_initiation(InitiationWork& work, std::span<std::uint8_t> out) noexcept;
  // The earliest time at which update_timers could do anything (send, give up, change state), as the
  // tunnel stands: a caller that runs the timers of many tunnels visits each only from then on.
  // Never late; early when a keypair stops being usable first (a visit that finds nothing to do).
  // time_point::min() when the next run has work; time_point::max() when only another call to the
  // tunnel can give the timers work. Any other call may move it, earlier or later.
  std::chrono::steady_clock::time_point next_timer_deadline() const noexcept;
  // A handshake initiation now, also while one is under way: the new one (new ephemeral key, new
  // sender index) replaces it, and the attempt keeps its REKEY_ATTEMPT_TIME from its first
  // initiation. Held-back packets stay. For a caller that learnt of new paths to the peer.
  TunnResult initiate_new_handshake(std::span<std::uint8_t> out) noexcept;

  // Data messages sealed or opened elsewhere (transport.h). prepare_seal: for `len` payload bytes on
  // the current keypair, writes the message header into `header` and counts the message as sent (its
  // counter, the timers, rekeying), or gives none when no session is usable: encapsulate() is then the
  // way, which may hold the packet back and initiate. The payload behind the header is sealed in
  // place with the ticket, into len + 16 bytes.
  std::optional<SealTicket> prepare_seal(std::size_t len, std::span<std::uint8_t, 16> header) noexcept;
  // For a data message that carries a packet, on a keypair that takes it (known index, not too old,
  // counter not seen): how to open its payload (datagram bytes 16 onwards, the tag last). None for any
  // other datagram, which decapsulate() handles; nothing changes.
  std::optional<OpenTicket> prepare_open(std::span<const std::uint8_t> datagram) noexcept;
  // After the payload was opened into `plain` (datagram size - 32 bytes) or failed to (`opened`
  // false), in the order the datagrams came: what decapsulate() gives for such a datagram, a packet
  // within `plain` or an error. A keypair replaced or a counter taken meanwhile rejects it.
  TunnResult finish_open(const OpenTicket& ticket, bool opened, std::span<std::uint8_t> plain) noexcept;

  const Key32& peer_static_public() const noexcept;
  std::uint32_t local_index() const noexcept;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// X25519 with the base point.
Key32 public_key_from_private(const Key32& private_key);

// Tunnels share one set of handshake contexts per thread, made at the thread's first handshake work;
// a constructor makes its own thread's. A thread that works for tunnels made elsewhere calls this
// first, so that a failure to make them is thrown here (std::bad_alloc) and does not end the process.
void prepare_thread();

}  // namespace quellmar::wg

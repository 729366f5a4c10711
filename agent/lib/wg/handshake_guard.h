// What the tunnels of one static key share, as one WireGuard device does:
// - the MAC1 check of incoming handshake messages (keyed by the own static key);
// - the cookie mechanism: above a rate of handshake messages the device is under load, and then an
//   initiation or response needs a valid MAC2 for its source before any Diffie-Hellman work; without
//   one it gets a cookie reply. The cookie secret changes every two minutes;
// - under load, per source address, a limit on the messages with a valid MAC2 and one on the cookie
//   replies sent, so one sender can buy neither handshakes nor replies in bulk;
// - the newest initiation timestamp accepted from each peer key, kept for the guard's whole life, so
//   a recorded initiation stays refused when the peer's tunnel is made anew.
// Tunnels hold their guard by shared_ptr. Used by one thread at a time, like the tunnels themselves.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "wg/tunnel.h"

namespace quellmar::wg {

// Rates of the cookie mechanism.
inline constexpr std::uint32_t UNDER_LOAD_RATE = 100;  // handshake messages per second, also in a burst
inline constexpr auto UNDER_LOAD_AFTER = std::chrono::seconds(1);  // stays under load this long after
inline constexpr std::uint32_t SOURCE_RATE = 20;  // per source address under load, per second
inline constexpr std::uint32_t SOURCE_BURST = 5;
inline constexpr auto COOKIE_SECRET_LIFETIME = std::chrono::seconds(120);

class HandshakeGuard {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Timestamp = std::array<std::uint8_t, 12>;  // TAI64N, big endian: compares as bytes
  enum class Admission : std::uint8_t { Proceed, SendCookie, Drop };

  explicit HandshakeGuard(const Key32& static_public);
  ~HandshakeGuard();
  HandshakeGuard(const HandshakeGuard&) = delete;
  HandshakeGuard& operator=(const HandshakeGuard&) = delete;

  const Key32& static_public() const noexcept;
  // Whether `static_private` is the private key of static_public(). The key last confirmed is
  // remembered, so the many tunnels of one device pay the scalar multiplication once and share that
  // one copy of it (static_private()).
  bool belongs_to(const Key32& static_private) noexcept;
  // The key last confirmed by belongs_to(); all zeros before.
  const Key32& static_private() const noexcept;

  // The rest is what the tunnels call. `message` is a whole initiation or response.
  bool mac1_valid(std::span<const std::uint8_t> message) noexcept;
  // After MAC1: counts the message towards the load; under load wants a valid MAC2 for `from` (else a
  // cookie reply, within from's share) and takes one of from's handshake tokens.
  Admission admit(std::span<const std::uint8_t> message, const SourceAddress& from, Time now) noexcept;
  // The cookie reply to `message` for `from` into `out` (COOKIE_REPLY_SIZE bytes).
  void write_cookie_reply(std::span<const std::uint8_t> message, const SourceAddress& from,
                          std::span<std::uint8_t, COOKIE_REPLY_SIZE> out, Time now) noexcept;
  bool under_load(Time now) const noexcept;

  // True when `ts` is newer than every initiation accepted from `peer`.
  bool newer_initiation(const Key32& peer, const Timestamp& ts) const noexcept;
  // Records an accepted initiation. False when there was no memory for a new peer key.
  bool record_initiation(const Key32& peer, const Timestamp& ts) noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quellmar::wg

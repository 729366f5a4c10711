// The Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s handshake as two messages, with prologue, pre-shared key,
// ephemeral keys and payloads given by the caller, so the same code serves the WireGuard handshake and
// the framework's published test vectors. Internal to the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "wg/crypto.h"
#include "wg/tunnel.h"

namespace quellmar::wg::noise {

inline constexpr std::string_view PROTOCOL_NAME = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";

// Bytes of each message besides its payload.
inline constexpr std::size_t MESSAGE1_OVERHEAD = 32 + 32 + crypto::TAG_LEN + crypto::TAG_LEN;
inline constexpr std::size_t MESSAGE2_OVERHEAD = 32 + crypto::TAG_LEN;

using Status = std::optional<WgError>;  // nullopt on success

struct SymmetricState {
  crypto::Hash ck{};
  crypto::Hash h{};
  Key32 k{};
  bool has_key = false;
  std::uint64_t n = 0;

  SymmetricState() = default;
  SymmetricState(const SymmetricState&) = default;
  SymmetricState& operator=(const SymmetricState&) = default;
  ~SymmetricState() { wipe(); }
  void wipe() noexcept;

  // h = HASH(protocol name), ck = h, then the prologue and the responder's static key are mixed in.
  void initialize(crypto::Primitives& p, crypto::Bytes prologue, const Key32& responder_static) noexcept;
  void mix_hash(crypto::Primitives& p, crypto::Bytes data) noexcept;
  void mix_key(crypto::Primitives& p, crypto::Bytes input) noexcept;
  void mix_key_and_hash(crypto::Primitives& p, crypto::Bytes input) noexcept;
  // `out` holds plain.size() + 16 once a key is set, else plain.size().
  void encrypt_and_hash(crypto::Primitives& p, crypto::Bytes plain, std::uint8_t* out) noexcept;
  bool decrypt_and_hash(crypto::Primitives& p, crypto::Bytes sealed, std::uint8_t* out) noexcept;
  // The two transport keys: first for initiator to responder, second for the way back.
  void split(crypto::Primitives& p, Key32& initiator_to_responder, Key32& responder_to_initiator) noexcept;
};

// Initiator: "-> e, es, s, ss" and the payload. `st` was initialised with the responder's static key;
// `ss` is DH(s, rs), which the caller may have computed ahead. `out` holds MESSAGE1_OVERHEAD + payload.
Status write_message1(crypto::Primitives& p, SymmetricState& st, const Key32& e_priv, const Key32& s_pub,
                      const Key32& rs, const Key32& ss, crypto::Bytes payload, std::uint8_t* out) noexcept;

// Responder: reads message 1 into `payload_out` (message size - MESSAGE1_OVERHEAD bytes) and gives the
// initiator's ephemeral and static keys. `st` was initialised with the own static key. When
// `expected_initiator` is given, any other static key is refused before the ss step, and `ss_ahead`
// (DH(s, expected)) replaces computing it.
Status read_message1(crypto::Primitives& p, SymmetricState& st, const Key32& s_priv, crypto::Bytes message,
                     Key32& re, Key32& rs, std::uint8_t* payload_out,
                     const Key32* expected_initiator = nullptr, const Key32* ss_ahead = nullptr) noexcept;

// Responder: "<- e, ee, se, psk" and the payload; `out` holds MESSAGE2_OVERHEAD + payload.
Status write_message2(crypto::Primitives& p, SymmetricState& st, const Key32& e_priv, const Key32& re,
                      const Key32& rs, const Key32& psk, crypto::Bytes payload, std::uint8_t* out) noexcept;

// Initiator: reads message 2 into `payload_out` (message size - MESSAGE2_OVERHEAD bytes).
Status read_message2(crypto::Primitives& p, SymmetricState& st, const Key32& e_priv, const Key32& s_priv,
                     const Key32& psk, crypto::Bytes message, std::uint8_t* payload_out) noexcept;

}  // namespace quellmar::wg::noise

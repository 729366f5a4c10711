// The node's keys for one run: an Ed25519 signing key that identifies the node to the control plane
// and an independent X25519 static key for WireGuard. Secrets are wiped when the identity goes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace quellmar::agent {

struct NodeIdentity {
  // Padded standard Base64 of the 32-byte public keys: 44 characters ending in "=".
  std::string node_key;
  std::string wg_public_key;
  // libsodium's Ed25519 secret key: the 32-byte seed followed by the public key.
  std::array<std::uint8_t, 64> signing_key{};
  std::array<std::uint8_t, 32> wg_secret{};

  NodeIdentity() = default;
  NodeIdentity(const NodeIdentity&) = default;
  NodeIdentity(NodeIdentity&&) noexcept = default;
  NodeIdentity& operator=(const NodeIdentity&) = default;
  NodeIdentity& operator=(NodeIdentity&&) noexcept = default;
  ~NodeIdentity();
};

// Fresh keys from 64 bytes of operating-system randomness: 32 for the Ed25519 seed, then 32 for
// the WireGuard secret. Cannot fail.
NodeIdentity generate_node_identity();

// The plain Ed25519 signature (R then S) of exactly `message`.
std::array<std::uint8_t, 64> sign_nonce(const NodeIdentity& identity, std::span<const std::uint8_t> message);

// X25519 of wg_secret with the base point.
std::array<std::uint8_t, 32> wg_public_key_bytes(const NodeIdentity& identity);

// Padded standard Base64.
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace quellmar::agent

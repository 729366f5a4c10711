/*
 * Creates and uses the node's keys with libsodium. ensure_sodium runs sodium_init once per process
 * before any key operation. Generation draws an Ed25519 seed and a WireGuard secret from
 * randombytes_buf, and both public keys are published as padded Base64.
 */
#include "agent/identity.h"

#include <sodium.h>

#include <cstdlib>

namespace quellmar::agent {

namespace {

void ensure_sodium() {
  // sodium_init only fails when the system has no randomness to offer, and then no key can be made.
  static const bool ready = sodium_init() >= 0;
  // The result sits in a function-local static, initialized once even under concurrent first
  // calls, so each later call only checks it.
  if (!ready) std::abort();
}

}  // namespace

NodeIdentity::~NodeIdentity() {
  sodium_memzero(signing_key.data(), signing_key.size());
  sodium_memzero(wg_secret.data(), wg_secret.size());
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // The encoded length counts the terminating NUL that the resize below drops: 32 bytes give 45,
  // then 44 characters.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

NodeIdentity generate_node_identity() {
  ensure_sodium();
  NodeIdentity id;
  std::array<std::uint8_t, 32> seed;
  randombytes_buf(seed.data(), seed.size());
  std::array<std::uint8_t, 32> public_key;
  crypto_sign_seed_keypair(public_key.data(), id.signing_key.data(), seed.data());
  // The seed is wiped once the keypair exists; the secret key still holds it as its first 32
  // bytes.
  sodium_memzero(seed.data(), seed.size());
  id.node_key = base64_encode(public_key);

  randombytes_buf(id.wg_secret.data(), id.wg_secret.size());
  id.wg_public_key = base64_encode(wg_public_key_bytes(id));
  return id;
}

std::array<std::uint8_t, 64> sign_nonce(const NodeIdentity& identity, std::span<const std::uint8_t> message) {
  ensure_sodium();
  std::array<std::uint8_t, 64> signature;
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                       identity.signing_key.data());
  return signature;
}

std::array<std::uint8_t, 32> wg_public_key_bytes(const NodeIdentity& identity) {
  ensure_sodium();
  std::array<std::uint8_t, 32> public_key;
  // Clamps the scalar as RFC 7748 prescribes.
  crypto_scalarmult_base(public_key.data(), identity.wg_secret.data());
  return public_key;
}

}  // namespace quellmar::agent

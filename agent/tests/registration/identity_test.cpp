// The node's keys: fresh per run, the right shapes, and known answers from the RFCs.
#include "agent/identity.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <vector>

namespace quellmar::agent {
namespace {

// Two identities are made so that each check runs on both and the keys can be compared across
// calls.
TEST(NodeIdentity, FreshKeysEachTimeAndAValidSignature) {
  auto a = generate_node_identity();
  auto b = generate_node_identity();
  for (const auto* id : {&a, &b}) {
    EXPECT_EQ(id->node_key.size(), 44u);
    EXPECT_EQ(id->wg_public_key.size(), 44u);
    // 32 bytes in base64 take 11 groups of 4 characters, 44 in all; the last group carries 2
    // bytes, so exactly one '=' pads it.
    EXPECT_TRUE(id->node_key.ends_with("=") && !id->node_key.ends_with("=="));
    EXPECT_TRUE(id->wg_public_key.ends_with("=") && !id->wg_public_key.ends_with("=="));
    // The public key derived from the secret must match the stored text.
    auto wg = wg_public_key_bytes(*id);
    EXPECT_EQ(base64_encode(wg), id->wg_public_key);
    // The seed's public half is the node key.
    EXPECT_EQ(base64_encode(std::span(id->signing_key).subspan(32)), id->node_key);
  }
  EXPECT_NE(a.node_key, b.node_key);
  EXPECT_NE(a.wg_public_key, b.wg_public_key);
  EXPECT_NE(a.node_key, a.wg_public_key);
  // The signing key's bytes 32 to 63 are the public key that verifies the signature.
  const std::vector<std::uint8_t> nonce = {0, 1, 2, 250};
  auto sig = sign_nonce(a, nonce);
  EXPECT_EQ(crypto_sign_verify_detached(sig.data(), nonce.data(), nonce.size(), a.signing_key.data() + 32),
            0);
  // Dropping the last byte of the message must make verification fail.
  EXPECT_NE(
      crypto_sign_verify_detached(sig.data(), nonce.data(), nonce.size() - 1, a.signing_key.data() + 32), 0);
  // An empty nonce still gets a full 64-byte signature.
  EXPECT_EQ(sign_nonce(a, {}).size(), 64u);
  // Different keys must sign the same message differently.
  EXPECT_NE(sign_nonce(a, std::vector<std::uint8_t>{1}), sign_nonce(b, std::vector<std::uint8_t>{1}));
}

TEST(NodeIdentity, KnownAnswers) {
  // RFC 8032 test 1 (empty message) and RFC 7748 section 6.1 (Alice).
  NodeIdentity id;
  const std::uint8_t seed[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                 0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                 0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
  const std::uint8_t pub[32] = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
  // signing_key holds the 32-byte seed followed by its 32-byte public key, the layout libsodium
  // uses for a signing secret key; Ed25519 is deterministic, so a fixed seed and message give one
  // exact signature.
  std::copy(seed, seed + 32, id.signing_key.begin());
  std::copy(pub, pub + 32, id.signing_key.begin() + 32);
  auto sig = sign_nonce(id, {});
  EXPECT_EQ(base64_encode(sig),
            "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18FlbviRlUUFDjnoQCw==");

  const std::uint8_t alice[32] = {0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1,
                                  0x72, 0x51, 0xb2, 0x66, 0x45, 0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0,
                                  0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
  // Only wg_secret is set here, so wg_public_key_bytes must derive the public key from it alone.
  std::copy(alice, alice + 32, id.wg_secret.begin());
  EXPECT_EQ(base64_encode(wg_public_key_bytes(id)), "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
}

}  // namespace
}  // namespace quellmar::agent

// The handshake core against the framework's published vector for Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s
// (cacophony, public domain): every message byte for byte, the handshake hash and the transport keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wg/crypto.h"
#include "wg/noise.h"

namespace quellmar::wg {
namespace {

// Reads each pair of hex digits as one byte, so "4a6f" gives {0x4a, 0x6f}; the loop needs i + 1 <
// size, so an odd trailing digit is dropped.
std::vector<std::uint8_t> unhex(std::string_view s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// std::copy does not check lengths, so the hex must decode to exactly the size of a Key32; every
// key constant here has 64 digits.
Key32 key(std::string_view s) {
  Key32 k;
  auto v = unhex(s);
  std::copy(v.begin(), v.end(), k.begin());
  return k;
}

// One message of the vector: the payload given to the sender and the exact bytes it must put on
// the wire, both in hex.
struct Message {
  const char* payload;
  const char* ciphertext;
};

// cacophony.txt, entry Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s.
constexpr const char* PROLOGUE = "4a6f686e2047616c74";
// Mixed in only by message 2, whose last token is psk.
constexpr const char* PSK = "54686973206973206d7920417573747269616e20706572737065637469766521";
// Fixed ephemeral keys make every message deterministic, so the output can be compared byte for
// byte.
constexpr const char* INIT_STATIC = "e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1";
constexpr const char* INIT_EPHEMERAL = "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a";
constexpr const char* INIT_REMOTE_STATIC = "31e0303fd6418d2f8c0e78b91f22e8caed0fbe48656dcf4767e4834f701b8f62";
constexpr const char* RESP_STATIC = "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893";
constexpr const char* RESP_EPHEMERAL = "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b";
// Expected in both sides' h once message 2 has been read.
constexpr const char* HANDSHAKE_HASH = "f5191b875290abcd41347ac3622d9679688a7e980229cb937ef748336cfde0e5";
// Entries 0 and 1 are the two handshake messages; from entry 2 on, transport messages alternate
// between initiator and responder.
constexpr Message MESSAGES[] = {
    {"4c756477696720766f6e204d69736573",
     "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c7944001e21de9f98ddd8e2ad57527207feb56253c9c"
     "94a9e"
     "496782ecfcb2a75fbcaf1b52948cc48daefe660c62119ab5000980c84831215f2441eba616548e832985464cf17e51ee9310900"
     "8399a21f"
     "7e13f"},
    {"4d757272617920526f746862617264",
     "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f144808843cb765f2caef0751b8f007572dab0322217755c0"
     "632f3657"
     "17edbf34d33e87a"},
    {"462e20412e20486179656b", "8153ca9833bc3c1b91a7e66e5f4d4f5b59bf9e64c2f20d15f0bba7"},
    {"4361726c204d656e676572", "07af0c9c86e1b4e80f36b04ff7688d51141af3debd0332f0a705ef"},
    {"4a65616e2d426170746973746520536179",
     "6ab1467c0448cc78394494abaaf23afce0e234315d6e2624dcbfa8a21c1c4d073d"},
    {"457567656e2042f6686d20766f6e2042617765726b",
     "dfc346c0d2296ae6cf1acf6f12b8456a1dba228cf8d8b774aacf1c47fc53aa80ebc7a4c292"},
};

TEST(NoiseVector, HandshakeAndTransportMatchByteForByte) {
  crypto::Primitives p;
  const auto prologue = unhex(PROLOGUE);
  const Key32 psk = key(PSK);
  const Key32 i_s = key(INIT_STATIC), i_e = key(INIT_EPHEMERAL), r_s = key(RESP_STATIC),
              r_e = key(RESP_EPHEMERAL);
  const Key32 i_s_pub = crypto::x25519_base(i_s);
  const Key32 r_s_pub = crypto::x25519_base(r_s);
  // If this did not hold, every later mismatch would come from the key setup rather than the
  // handshake code.
  ASSERT_EQ(r_s_pub, key(INIT_REMOTE_STATIC));

  noise::SymmetricState ini, resp;
  // Both sides start from the same prologue and responder static key, so their h values agree
  // before any message.
  ini.initialize(p, prologue, r_s_pub);
  resp.initialize(p, prologue, r_s_pub);

  // -> e, es, s, ss
  auto payload1 = unhex(MESSAGES[0].payload);
  std::vector<std::uint8_t> msg1(noise::MESSAGE1_OVERHEAD + payload1.size());
  Key32 ss;
  // The static-static result is computed by the caller and passed to write_message1 rather than
  // derived inside it.
  ASSERT_TRUE(crypto::x25519(ss, i_s, r_s_pub));
  // The write and read functions return a value that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(noise::write_message1(p, ini, i_e, i_s_pub, r_s_pub, ss, payload1, msg1.data()));
  EXPECT_EQ(msg1, unhex(MESSAGES[0].ciphertext));
  Key32 re, rs;
  std::vector<std::uint8_t> got1(payload1.size());
  ASSERT_FALSE(noise::read_message1(p, resp, r_s, msg1, re, rs, got1.data()));
  EXPECT_EQ(got1, payload1);
  EXPECT_EQ(rs, i_s_pub);

  // <- e, ee, se, psk
  auto payload2 = unhex(MESSAGES[1].payload);
  std::vector<std::uint8_t> msg2(noise::MESSAGE2_OVERHEAD + payload2.size());
  ASSERT_FALSE(noise::write_message2(p, resp, r_e, re, rs, psk, payload2, msg2.data()));
  EXPECT_EQ(msg2, unhex(MESSAGES[1].ciphertext));
  std::vector<std::uint8_t> got2(payload2.size());
  // The initiator needs its own ephemeral and static private keys here for the ee and se steps.
  ASSERT_FALSE(noise::read_message2(p, ini, i_e, i_s, psk, msg2, got2.data()));
  EXPECT_EQ(got2, payload2);

  const auto hash = unhex(HANDSHAKE_HASH);
  // Compares the first hash.size() bytes of each side's h with the vector's hash.
  EXPECT_TRUE(std::equal(hash.begin(), hash.end(), ini.h.begin()));
  EXPECT_TRUE(std::equal(hash.begin(), hash.end(), resp.h.begin()));

  // Transport: initiator and responder take turns, each counting its own nonces from zero.
  Key32 i2r, r2i, i2r_b, r2i_b;
  // Split runs only after both messages; each side must derive the same pair of keys.
  ini.split(p, i2r, r2i);
  resp.split(p, i2r_b, r2i_b);
  EXPECT_EQ(i2r, i2r_b);
  EXPECT_EQ(r2i, r2i_b);
  crypto::TransportCipher i_send(i2r, true), r_recv(i2r, false), r_send(r2i, true), i_recv(r2i, false);
  // Each direction keeps its own counter, so entry 2 uses initiator nonce 0, entry 3 responder
  // nonce 0, entry 4 initiator nonce 1.
  std::uint64_t n_i = 0, n_r = 0;
  for (std::size_t m = 2; m < std::size(MESSAGES); ++m) {
    const bool from_initiator = m % 2 == 0;
    auto plain = unhex(MESSAGES[m].payload);
    // A sealed message is the plaintext plus a tag of TAG_LEN bytes, with no padding.
    std::vector<std::uint8_t> sealed(plain.size() + crypto::TAG_LEN);
    std::uint64_t& n = from_initiator ? n_i : n_r;
    ASSERT_TRUE((from_initiator ? i_send : r_send).seal(n, plain.data(), plain.size(), sealed.data()));
    EXPECT_EQ(sealed, unhex(MESSAGES[m].ciphertext)) << "message " << m;
    std::vector<std::uint8_t> opened(plain.size());
    ASSERT_TRUE((from_initiator ? r_recv : i_recv).open(n, sealed.data(), sealed.size(), opened.data()));
    EXPECT_EQ(opened, plain);
    // A single flipped bit must make open fail under the same nonce that just succeeded.
    sealed[0] ^= 1;
    EXPECT_FALSE((from_initiator ? r_recv : i_recv).open(n, sealed.data(), sealed.size(), opened.data()));
    // The counter advances only after both opens, so the tampered copy is checked against the
    // right nonce.
    ++n;
  }
}

TEST(NoiseVector, ResponderRefusesUnexpectedStaticKey) {
  crypto::Primitives p;
  const Key32 i_s = key(INIT_STATIC), i_e = key(INIT_EPHEMERAL), r_s = key(RESP_STATIC);
  const Key32 i_s_pub = crypto::x25519_base(i_s), r_s_pub = crypto::x25519_base(r_s);
  noise::SymmetricState ini, resp;
  ini.initialize(p, {}, r_s_pub);
  resp.initialize(p, {}, r_s_pub);
  Key32 ss;
  ASSERT_TRUE(crypto::x25519(ss, i_s, r_s_pub));
  std::vector<std::uint8_t> msg1(noise::MESSAGE1_OVERHEAD);
  ASSERT_FALSE(noise::write_message1(p, ini, i_e, i_s_pub, r_s_pub, ss, {}, msg1.data()));
  // The expected static key differs from the sender's own by one bit; read_message1 must refuse it
  // with WrongKey, and nullptr is passed for the payload because it is empty.
  Key32 other = i_s_pub, re, rs;
  other[0] ^= 1;
  EXPECT_EQ(noise::read_message1(p, resp, r_s, msg1, re, rs, nullptr, &other), WgError::WrongKey);
}

}  // namespace
}  // namespace quellmar::wg

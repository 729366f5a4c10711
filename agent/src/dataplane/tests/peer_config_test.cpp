/*
 * Tests how a peer summary becomes a peer config: strict base64 decoding of the 32-byte public
 * key, copying of the identity fields, and the building of the candidate path list from the
 * summary's endpoints. It also covers PeerPath equality and its debug text. The helpers build one
 * fixed summary in which only the endpoints or the key text change, and each test calls
 * `decode_key_base64` or `peer_config_from_summary` directly and compares the result.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dataplane/peer_config.h"

namespace quellmar::dataplane {
namespace {

// Base64 of the bytes 0, 1, ..., 31.
const std::string KEY_TEXT = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Bytes 0 to 31 in order, the value KEY_TEXT encodes, so a decoded key can be compared byte for
// byte.
Key32 counting_key() {
  Key32 k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

// Each case flips one property of a 44-character text; only exact, padded, standard-alphabet text
// of 32 bytes is accepted.
TEST(DecodeKeyBase64, OnlyCanonicalPaddedStandardBase64OfThirtyTwoBytes) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"canonical", KEY_TEXT, true},
      {"both extra alphabet symbols", "+//+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v4=", true},
      {"43 characters without the padding", KEY_TEXT.substr(0, 43), false},
      {"trailing newline", KEY_TEXT + "\n", false},
      {"surplus padding", KEY_TEXT + "=", false},
      {"leading blank", " " + KEY_TEXT.substr(0, 43) + "=", false},
      {"31 bytes", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", false},
      {"33 bytes", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", false},
      // "8" is 111100: its two low bits carry nothing; "9" (111101) sets one of them.
      {"non-canonical last symbol", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=", false},
      {"URL-safe alphabet", "-__-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v4=", false},
      {"symbol outside the alphabet", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd*h8=", false},
      {"padding in the middle", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxw=Hh8=", false},
      // Found by fuzzing: libsodium alone decodes these bytes as if they were "/".
      {"bytes above 0x7f",
       "AAEC\xc5\x88\xae\xb9"
       "BgcICQoLDA1ODxAREMUhFRYXGBAwQFBgcI4=",
       false},
      {"embedded NUL", std::string("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd\0h8=", 44), false},
      {"empty", "", false},
  };
  // Only acceptance is checked per case; the decoded value is checked once, for the canonical
  // text.
  for (const auto& c : cases) EXPECT_EQ(decode_key_base64(c.text).has_value(), c.ok) << c.name;
  EXPECT_EQ(decode_key_base64(KEY_TEXT), counting_key());
}

// The identity is fixed and the key defaults to KEY_TEXT, so each test varies only the endpoints
// or the key.
PeerSummary summary(std::vector<v1::Endpoint> endpoints, std::string key = KEY_TEXT) {
  return {"node-b", "host-b", "100.64.0.2", std::move(key), std::move(endpoints)};
}

// The kind is taken as an int and cast, so values outside the named kinds, such as 0 and 7, can be
// built.
v1::Endpoint ep(int kind, std::string addr) {
  return {static_cast<v1::EndpointKind>(kind), std::move(addr), 7};
}

PeerPath direct(const char* text) { return {PeerPath::Direct, *parse_socket_addr(text)}; }
PeerPath relay(const char* text) { return {PeerPath::Relay, *parse_socket_addr(text)}; }

// An empty endpoint list still gives a config, with no candidates.
TEST(PeerConfigFromSummary, CopiesTheIdentityAndDecodesTheKey) {
  auto c = peer_config_from_summary(summary({}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->node_id, "node-b");
  EXPECT_EQ(c->mesh_ip, "100.64.0.2");
  EXPECT_EQ(c->public_key, counting_key());
  EXPECT_TRUE(c->candidates.empty());

  // An empty mesh address is not a reason to drop the peer; it is carried through as empty text.
  auto empty_mesh = summary({});
  empty_mesh.mesh_ip.clear();
  ASSERT_TRUE(peer_config_from_summary(empty_mesh));
  EXPECT_EQ(peer_config_from_summary(empty_mesh)->mesh_ip, "");
}

// A key that fails decoding drops the whole peer, even when its endpoints parse.
TEST(PeerConfigFromSummary, BadKeyLeavesThePeerOut) {
  EXPECT_FALSE(peer_config_from_summary(summary({ep(1, "192.0.2.7:51820")}, KEY_TEXT.substr(0, 43))));
  EXPECT_FALSE(peer_config_from_summary(summary({ep(1, "192.0.2.7:51820")}, KEY_TEXT + "\n")));
}

// Kinds 1 and 2 both map to Direct, kind 3 to Relay, and anything else to Direct. A path already
// listed is dropped while the first order is kept, and a different port counts as a different
// path. Texts with a host name, no port, unbracketed IPv6, a port above 65535 or nothing at all
// are skipped, and if none parse the config still exists with an empty list.
TEST(PeerConfigFromSummary, Candidates) {
  struct Case {
    const char* name;
    std::vector<v1::Endpoint> endpoints;
    std::vector<PeerPath> want;
  };
  const Case cases[] = {
      {"host and srflx on one address",
       {ep(1, "192.0.2.7:51820"), ep(2, "192.0.2.7:51820")},
       {direct("192.0.2.7:51820")}},
      {"host and relay on one address",
       {ep(1, "192.0.2.7:51820"), ep(3, "192.0.2.7:51820")},
       {direct("192.0.2.7:51820"), relay("192.0.2.7:51820")}},
      {"unspecified and unknown kinds are direct",
       {ep(0, "192.0.2.1:1"), ep(7, "192.0.2.2:2")},
       {direct("192.0.2.1:1"), direct("192.0.2.2:2")}},
      {"relay twice", {ep(3, "203.0.113.5:3478"), ep(3, "203.0.113.5:3478")}, {relay("203.0.113.5:3478")}},
      {"same address, other port",
       {ep(1, "192.0.2.7:1"), ep(1, "192.0.2.7:2")},
       {direct("192.0.2.7:1"), direct("192.0.2.7:2")}},
      {"map order kept",
       {ep(3, "203.0.113.5:3478"), ep(1, "192.0.2.7:51820"), ep(2, "198.51.100.9:4000")},
       {relay("203.0.113.5:3478"), direct("192.0.2.7:51820"), direct("198.51.100.9:4000")}},
      {"IPv6", {ep(1, "[2001:db8::1]:51820")}, {direct("[2001:db8::1]:51820")}},
      {"host names and malformed text skipped",
       {ep(1, "peer.example:51820"), ep(1, "localhost:1"), ep(1, "192.0.2.7"), ep(1, "2001:db8::1:5"),
        ep(1, "192.0.2.7:65536"), ep(1, ""), ep(2, "198.51.100.9:4000")},
       {direct("198.51.100.9:4000")}},
      {"nothing parses", {ep(1, "peer.example:51820"), ep(3, "relay.example:3478")}, {}},
  };
  for (const auto& c : cases) {
    auto got = peer_config_from_summary(summary(c.endpoints));
    // ASSERT inside the loop ends the test at the first case that yields no config.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->candidates, c.want) << c.name;
  }
}

// Equality covers kind, address and port, and for IPv6 also the flowinfo and the scope after "%".
TEST(PeerPath, EqualityAndDebugText) {
  EXPECT_EQ(direct("192.0.2.7:51820"), direct("192.0.2.7:51820"));
  EXPECT_NE(direct("192.0.2.7:51820"), relay("192.0.2.7:51820"));
  EXPECT_NE(direct("192.0.2.7:51820"), direct("192.0.2.7:51821"));
  // b is a copy of a with only its flowinfo changed, so any inequality comes from that field
  // alone.
  PeerPath a = direct("[fe80::1%2]:5"), b = a;
  b.addr.flowinfo = 9;
  EXPECT_NE(a, b);
  EXPECT_NE(direct("[fe80::1%2]:5"), direct("[fe80::1%3]:5"));

  // Debug text wraps the bracketed socket address in the kind's name; an optional shows as
  // Some(...) or None.
  EXPECT_EQ(debug_text(direct("192.0.2.7:51820")), "Direct(192.0.2.7:51820)");
  EXPECT_EQ(debug_text(relay("[2001:db8::1]:3478")), "Relay([2001:db8::1]:3478)");
  EXPECT_EQ(debug_text(std::optional<PeerPath>(direct("192.0.2.7:51820"))), "Some(Direct(192.0.2.7:51820))");
  EXPECT_EQ(debug_text(std::optional<PeerPath>()), "None");
}

}  // namespace
}  // namespace quellmar::dataplane

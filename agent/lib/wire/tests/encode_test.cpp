// Encoding against exact bytes: field order, omitted defaults, present-but-empty sub-messages and
// oneof variants, sign-extended enumerations, multi-byte lengths.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "wire/codec.h"
#include "wire/tests/bytes.h"

namespace quellmar::wire {
namespace {

using namespace quellmar::v1;
using testing::hex;
using testing::unhex;

// One row: the encoder is held as a thunk so rows of different message types share one array.
struct EncodeCase {
  const char* name;
  std::function<std::vector<std::uint8_t>()> encode;
  std::string expected_hex;
};

// The message is copied into the closure, so the row does not depend on the caller's temporary.
template <class T>
std::function<std::vector<std::uint8_t>()> enc(T msg) {
  return [msg] { return encode(msg); };
}

TEST(WireEncode, ExactBytes) {
  // 200 is at least 128, so its length varint takes two bytes: 200 = 72 + 128 × 1, written c8 01
  // (72 is 0x48, plus the continuation bit).
  const std::string a200 = std::string(200, 'a');
  std::string a200_hex;
  for (int i = 0; i < 200; ++i) a200_hex += " 61";
  // Defaults (empty string, zero, empty bytes) are left out, yet a present sub-message or chosen
  // oneof variant is written even when empty, as a key and length 0. 300 encodes as ac 02: the low
  // seven bits, 44, with the continuation bit, then 2. Negative enumerations are sign-extended to
  // ten bytes.
  const EncodeCase cases[] = {
      {"empty join code leaves out field 1", enc(BeginRequest{"", "key", "1.0"}),
       "12 03 6b 65 79 1a 03 31 2e 30"},
      {"complete request without join code",
       enc(CompleteRequest{"", "nk", "wg", {0x01, 0xff}, "h", "windows"}),
       "12 02 6e 6b 1a 02 77 67 22 02 01 ff 2a 01 68 32 07 77 69 6e 64 6f 77 73"},
      {"all-default request is empty", enc(CompleteRequest{}), ""},
      {"hello with empty token is variant 1 length 0", enc(AgentToServer{AgentHello{}}), "0a 00"},
      {"empty endpoint report is variant 2 length 0", enc(AgentToServer{EndpointReport{}}), "12 00"},
      {"resync with a zero version present", enc(AgentToServer{ResyncRequest{Version{}}}), "1a 02 0a 00"},
      {"no variant chosen has no bytes", enc(AgentToServer{}), ""},
      {"hello with token and a present zero version", enc(AgentToServer{AgentHello{"t", Version{0, 0}}}),
       "0a 05 0a 01 74 12 00"},
      {"endpoint with kind 0 and priority 0 has only addr",
       enc(Endpoint{EndpointKind::Unspecified, "1.2.3.4:5", 0}), "12 09 31 2e 32 2e 33 2e 34 3a 35"},
      {"negative kind takes ten bytes", enc(Endpoint{static_cast<EndpointKind>(-1), "", 0}),
       "08 ff ff ff ff ff ff ff ff ff 01"},
      {"relay endpoint with a two-byte priority", enc(Endpoint{EndpointKind::Relay, "r", 300}),
       "08 03 12 01 72 18 ac 02"},
      {"largest priority", enc(Endpoint{EndpointKind::Host, "", std::numeric_limits<std::uint32_t>::max()}),
       "08 01 18 ff ff ff ff 0f"},
      {"version fields in order", enc(Version{3, 17}), "08 03 10 11"},
      {"largest lease epoch", enc(Version{std::numeric_limits<std::uint64_t>::max(), 0}),
       "08 ff ff ff ff ff ff ff ff ff 01"},
      {"bytes and uint64", enc(BeginResponse{{0x00, 0xff}, 300}), "0a 02 00 ff 10 ac 02"},
      {"two-byte length prefix", enc(BeginRequest{a200, "", ""}), "0a c8 01" + a200_hex},
      {"nested snapshot",
       enc(ServerToAgent{
           MapSnapshot{Version{1, 2},
                       "ip",
                       {Peer{"n", "", "", {Endpoint{EndpointKind::Host, "a", 1}}, {"x", "y"}, "h"}}}}),
       "0a 21 0a 04 08 01 10 02 12 02 69 70 1a 15 0a 01 6e 22 07 08 01 12 01 61 18 01 2a 01 78 2a 01 79 32 "
       "01 68"},
      {"delta with a negative durability class and a removal",
       enc(ServerToAgent{Delta{
           std::nullopt, static_cast<DurabilityClass>(-5), {PeerChange{PeerChangeOp::Remove, "n", {}}}}}),
       "12 12 10 fb ff ff ff ff ff ff ff ff 01 1a 05 08 02 12 01 6e"},
      {"upsert with an empty peer present", enc(PeerChange{PeerChangeOp::Upsert, "", Peer{}}), "08 01 1a 00"},
      {"resync response with an empty delta", enc(ServerToAgent{ResyncResponse{{Delta{}}, true}}),
       "1a 04 0a 00 10 01"},
      {"empty snapshot variant is still written", enc(ServerToAgent{MapSnapshot{}}), "0a 00"},
      {"complete response", enc(CompleteResponse{"id", "100.64.0.1", "tok", "eu", "e:1"}),
       "0a 02 69 64 12 0a 31 30 30 2e 36 34 2e 30 2e 31 1a 03 74 6f 6b 22 02 65 75 2a 03 65 3a 31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = c.encode();
    // Both sides pass through hex, so spacing in expected_hex does not matter and an empty
    // expectation compares as no bytes.
    EXPECT_EQ(hex(bytes), hex(unhex(c.expected_hex)));
  }
}

// The size cache is per thread and reused: encoding one message after another must not leak sizes
// from the earlier one into the later one.
TEST(WireEncode, ConsecutiveMessagesAreIndependent) {
  // Fifty peers give the first message many nested sizes, far more than the small message that
  // follows.
  MapSnapshot big;
  for (int i = 0; i < 50; ++i)
    big.peers.push_back(
        Peer{"n" + std::to_string(i), "k", "m", {Endpoint{EndpointKind::Host, "a", 7}}, {"x"}, ""});
  const auto first = encode(ServerToAgent{big});
  EXPECT_EQ(hex(encode(AgentToServer{EndpointReport{{Endpoint{EndpointKind::Srflx, "s", 0}}}})),
            "12 07 0a 05 08 02 12 01 73");
  // Re-encoding the large message after the small one must repeat the first bytes exactly.
  EXPECT_EQ(encode(ServerToAgent{big}), first);
  auto back = decode<ServerToAgent>(first);
  ASSERT_TRUE(back.ok()) << back.error();
  // Decoding the output checks that the bytes also hold the original content, not just a stable
  // encoding.
  EXPECT_EQ(back->msg, ServerToAgent{big}.msg);
}

// debug_text shows optionals as Some(...) or None, and 64-bit values in full.
TEST(WireText, VersionDebugText) {
  EXPECT_EQ(debug_text(Version{3, 17}), "Version { lease_epoch: 3, version: 17 }");
  EXPECT_EQ(debug_text(std::optional<Version>(Version{3, 17})),
            "Some(Version { lease_epoch: 3, version: 17 })");
  EXPECT_EQ(debug_text(std::optional<Version>()), "None");
  EXPECT_EQ(debug_text(Version{std::numeric_limits<std::uint64_t>::max(), 0}),
            "Version { lease_epoch: 18446744073709551615, version: 0 }");
}

TEST(WireText, MessageTooLarge) {
  // 4 MiB, 4194304 bytes; the text below reports a length one byte over.
  EXPECT_EQ(MAX_MESSAGE_SIZE, 4u * 1024 * 1024);
  EXPECT_EQ(message_too_large_text(4194305),
            "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
}

}  // namespace
}  // namespace quellmar::wire

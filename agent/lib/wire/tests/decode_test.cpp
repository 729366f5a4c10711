// Decoding against exact values and exact error texts: merge rules, unknown fields and groups, the
// nesting budget, narrowing of varints, and the error path from the innermost field outward.
#include <gtest/gtest.h>

#include <limits>
#include <variant>

#include "wire/codec.h"
#include "wire/tests/bytes.h"

namespace quellmar::wire {
namespace {

using namespace quellmar::v1;
using namespace quellmar::wire::testing;

// Every failure text starts with this prefix; when the failing field sits inside known
// sub-messages, the field path follows it innermost first, each step written as Message.field and
// ended by a colon.
const std::string PREFIX = "failed to decode Protobuf message: ";

// Either the decoded value or the whole error text.
template <class T>
using Expected = std::variant<T, std::string>;

// One table row: a label for failure traces, the raw input, and either the exact value it must
// decode to or the exact error text it must fail with.
template <class T>
struct DecodeCase {
  const char* name;
  Bytes input;
  Expected<T> expected;
};

template <class T>
void run_cases(const std::vector<DecodeCase<T>>& cases) {
  for (const auto& c : cases) {
    // The trace names the row and shows its input in hex, so a failure deep in a long table points
    // at the row that caused it.
    SCOPED_TRACE(std::string(c.name) + " [" + hex(c.input) + "]");
    auto got = decode<T>(c.input);
    // The alternative held by expected decides the check: a T means the decode must succeed and
    // match, a string means it must fail with exactly that text.
    if (const auto* want = std::get_if<T>(&c.expected)) {
      // ASSERT returns from run_cases, so a row that fails here also skips every later row of the
      // same table.
      ASSERT_TRUE(got.ok()) << got.error();
      // Re-encoding shows the difference readably when the values differ.
      EXPECT_TRUE(*got == *want) << "got " << hex(encode(*got)) << "\nwant " << hex(encode(*want));
    } else {
      // A decode that wrongly succeeds is printed re-encoded; like the assertion above, it ends
      // the loop.
      ASSERT_FALSE(got.ok()) << "decoded as " << hex(encode(*got));
      // Compared whole, so prefix, path order and wording must all match exactly.
      EXPECT_EQ(got.error(), std::get<std::string>(c.expected));
    }
  }
}

// Raw characters of s with no key or length prefix, for building inputs byte by byte.
Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Pieces of a snapshot.
Bytes version(std::uint64_t epoch, std::uint64_t v) { return cat({vi(1, epoch), vi(2, v)}); }
// Wire form of a Peer holding only field 1, which the error paths below show is node_id; named()
// gives the matching decoded value.
Bytes peer(std::string_view id) { return ld(1, id); }
Peer named(std::string id) {
  Peer p;
  p.node_id = std::move(id);
  return p;
}

// n start-group keys of field 5 followed by n matching end-group keys.
Bytes nested_groups(int n) { return cat({repeat(key(5, 3), n), repeat(key(5, 4), n)}); }

// Success rows. Unknown data is skipped at every wire type, groups included, and up to field
// 536870911, which is 2^29 - 1, the largest number a 32-bit key holds beside its three wire-type
// bits.
TEST(WireDecode, ServerToAgentValues) {
  // Merge traces: version {1,1} then a version with only field 2 set to 5 give {1,5}; self_mesh_ip
  // "a" then "b" gives "b"; peers p1, p2, p3 append. Switching the oneof discards the earlier
  // variant entirely, so a delta after a snapshot keeps only durability 1 (BestEffort), and an
  // empty delta after a snapshot yields Delta{} with nothing of the first delta. A bool of 2 reads
  // as true, and 80 80 00 is a three-byte zero. Each message level spends one unit of the group
  // budget: 100 groups fit at the top, 99 inside a snapshot.
  run_cases<ServerToAgent>({
      {"no fields: no variant", {}, ServerToAgent{}},
      {"only unknown fields: no variant",
       cat({vi(4, 7), ld(9, "zz"), unhex("2d 01 02 03 04"), unhex("31 01 02 03 04 05 06 07 08"), key(7, 3),
            vi(1, 1), ld(2, "x"), key(7, 4), vi(536870911, 1)}),
       ServerToAgent{}},
      {"empty snapshot", unhex("0a 00"), ServerToAgent{MapSnapshot{}}},
      {"zero version present", ld(1, ld(1, Bytes{})), ServerToAgent{MapSnapshot{Version{0, 0}, "", {}}}},
      {"two snapshots merge: peers concatenate, present scalars replace, versions merge",
       cat({ld(1, cat({ld(1, version(1, 1)), ld(2, "a"), ld(3, peer("p1"))})),
            ld(1, cat({ld(1, vi(2, 5)), ld(3, peer("p2"))})), ld(1, cat({ld(2, "b"), ld(3, peer("p3"))}))}),
       ServerToAgent{MapSnapshot{Version{1, 5}, "b", {named("p1"), named("p2"), named("p3")}}}},
      {"snapshot then delta leaves only the delta",
       cat({ld(1, cat({ld(2, "a"), ld(3, peer("p1"))})), ld(2, cat({vi(2, 1)}))}),
       ServerToAgent{Delta{std::nullopt, DurabilityClass::BestEffort, {}}}},
      {"delta then snapshot starts the snapshot afresh",
       cat({ld(2, vi(2, 1)), ld(1, ld(2, "a")), ld(2, Bytes{})}), ServerToAgent{Delta{}}},
      {"last occurrence of a scalar wins", ld(1, cat({ld(2, "a"), ld(2, "b"), ld(2, "c")})),
       ServerToAgent{MapSnapshot{std::nullopt, "c", {}}}},
      {"unknown fields inside nested messages are dropped",
       ld(1, cat({vi(15, 1), ld(3, cat({peer("p"), ld(99, "junk"), key(8, 3), key(8, 4)})),
                  unhex("3d 00 00 00 00")})),
       ServerToAgent{MapSnapshot{std::nullopt, "", {named("p")}}}},
      {"unknown oneof number is skipped", cat({ld(1, ld(2, "a")), ld(4, ld(1, "x"))}),
       ServerToAgent{MapSnapshot{std::nullopt, "a", {}}}},
      {"snapshot_follows 2 reads as true", ld(3, vi(2, 2)), ServerToAgent{ResyncResponse{{}, true}}},
      {"non-canonical varints are accepted", ld(3, unhex("10 80 80 00")),
       ServerToAgent{ResyncResponse{{}, false}}},
      {"delta with changes",
       ld(2,
          cat({ld(1, version(2, 9)), ld(3, cat({vi(1, 1), ld(2, "n"), ld(3, peer("n"))})), ld(3, vi(1, 2))})),
       ServerToAgent{Delta{
           Version{2, 9},
           DurabilityClass::Unspecified,
           {PeerChange{PeerChangeOp::Upsert, "n", named("n")}, PeerChange{PeerChangeOp::Remove, "", {}}}}}},
      {"nested unknown groups",
       cat({key(5, 3), key(6, 3), vi(1, 1), key(6, 4), ld(2, "x"), key(5, 4), ld(1, Bytes{})}),
       ServerToAgent{MapSnapshot{}}},
      {"100 nested groups fit the budget", nested_groups(100), ServerToAgent{}},
      {"99 nested groups fit inside a snapshot", ld(1, nested_groups(99)), ServerToAgent{MapSnapshot{}}},
  });
}

// Failure rows. Errors met while reading a known field carry its path; errors at the top level,
// including those while skipping unknown fields, carry none.
TEST(WireDecode, ServerToAgentErrors) {
  // Shared tail of every UTF-8 rejection; overlong forms and surrogate code points are rejected as
  // well as stray bytes.
  const std::string bad_utf8 = "invalid string value: data is not UTF-8 encoded";
  // Key arithmetic: 80 80 80 80 10 is 2^32, one past any 32-bit key; ff ff ff ff 0f is 2^32 - 1,
  // whose low three bits give wire type 7. A tenth varint byte may carry only bit 63, so 02 there
  // overflows. A string running past its message is UTF-8 checked before the overrun is noticed,
  // so that error wins. An unterminated group reports invalid varint. At the Endpoint, five
  // messages below the top, the group budget leaves 100 - 5 = 95.
  run_cases<ServerToAgent>({
      {"UTF-8 failure carries the full path", ld(1, ld(3, ld(1, unhex("ff")))),
       PREFIX + "Peer.node_id: MapSnapshot.peers: ServerToAgent.msg: " + bad_utf8},
      {"UTF-8 failure at the deepest field", ld(3, ld(1, ld(3, ld(3, ld(4, ld(2, unhex("c0 80"))))))),
       PREFIX +
           "Endpoint.addr: Peer.endpoints: PeerChange.peer: Delta.changes: ResyncResponse.deltas: "
           "ServerToAgent.msg: " +
           bad_utf8},
      {"surrogate code point is not UTF-8", ld(1, ld(2, unhex("ed a0 80"))),
       PREFIX + "MapSnapshot.self_mesh_ip: ServerToAgent.msg: " + bad_utf8},
      {"truncated key", unhex("80"), PREFIX + "invalid varint"},
      {"eleven-byte varint", unhex("ff ff ff ff ff ff ff ff ff ff 01"), PREFIX + "invalid varint"},
      {"tenth varint byte above 1", unhex("ff ff ff ff ff ff ff ff ff 02"), PREFIX + "invalid varint"},
      {"key above 32 bits", unhex("80 80 80 80 10"), PREFIX + "invalid key value: 4294967296"},
      {"largest 64-bit key", unhex("ff ff ff ff ff ff ff ff ff 01"),
       PREFIX + "invalid key value: 18446744073709551615"},
      {"largest 32-bit key has wire type 7", unhex("ff ff ff ff 0f"), PREFIX + "invalid wire type value: 7"},
      {"wire type 6", unhex("0e"), PREFIX + "invalid wire type value: 6"},
      {"field number 0", unhex("00"), PREFIX + "invalid tag value: 0"},
      {"field number 0, length-delimited", unhex("02 00"), PREFIX + "invalid tag value: 0"},
      {"truncated unknown varint in a snapshot", ld(1, unhex("20")),
       PREFIX + "ServerToAgent.msg: invalid varint"},
      {"truncated varint value", ld(3, unhex("10 80")),
       PREFIX + "ResyncResponse.snapshot_follows: ServerToAgent.msg: invalid varint"},
      {"variant as varint", unhex("08 01"),
       PREFIX + "ServerToAgent.msg: invalid wire type: Varint (expected LengthDelimited)"},
      {"variant as fixed64", unhex("09 00 00 00 00 00 00 00 00"),
       PREFIX + "ServerToAgent.msg: invalid wire type: SixtyFourBit (expected LengthDelimited)"},
      {"variant as group", unhex("0b 0c"),
       PREFIX + "ServerToAgent.msg: invalid wire type: StartGroup (expected LengthDelimited)"},
      {"variant as end group", unhex("0c"),
       PREFIX + "ServerToAgent.msg: invalid wire type: EndGroup (expected LengthDelimited)"},
      {"variant as fixed32", unhex("0d 00 00 00 00"),
       PREFIX + "ServerToAgent.msg: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
      {"version field as length-delimited", ld(1, ld(1, ld(1, Bytes{}))),
       PREFIX +
           "Version.lease_epoch: MapSnapshot.version: ServerToAgent.msg: invalid wire type: LengthDelimited "
           "(expected Varint)"},
      {"string as varint", ld(1, vi(2, 1)),
       PREFIX + "MapSnapshot.self_mesh_ip: ServerToAgent.msg: invalid wire type: Varint (expected "
                "LengthDelimited)"},
      {"variant length past the input", unhex("0a 05 00"), PREFIX + "ServerToAgent.msg: buffer underflow"},
      {"variant length of 2^64-1", unhex("0a ff ff ff ff ff ff ff ff ff 01"),
       PREFIX + "ServerToAgent.msg: buffer underflow"},
      {"string length past the input", ld(1, unhex("12 7f")),
       PREFIX + "MapSnapshot.self_mesh_ip: ServerToAgent.msg: buffer underflow"},
      {"unknown length-delimited past the input", unhex("22 05 00"), PREFIX + "buffer underflow"},
      {"unknown fixed64 past the input", unhex("21 00 00 00 00 00 00 00"), PREFIX + "buffer underflow"},
      {"unknown fixed32 past the input", unhex("25 00 00 00"), PREFIX + "buffer underflow"},
      {"unknown varint truncated", unhex("20 ff"), PREFIX + "invalid varint"},
      // The string is read whole (the input holds it), then the snapshot's own length is found overrun.
      {"field runs past its message", cat({unhex("0a 02 12 03"), str("abc")}),
       PREFIX + "ServerToAgent.msg: delimited length exceeded"},
      {"field past its message is still UTF-8 checked", cat({unhex("0a 02 12 03 61 62 ff")}),
       PREFIX + "MapSnapshot.self_mesh_ip: ServerToAgent.msg: " + bad_utf8},
      {"key runs past its message", unhex("0a 01 82 01 00"),
       PREFIX + "ServerToAgent.msg: delimited length exceeded"},
      {"end group without a group", unhex("24"), PREFIX + "unexpected end group tag"},
      {"end group of another field", cat({key(4, 3), key(5, 4)}), PREFIX + "unexpected end group tag"},
      {"inner end group closing the outer group", cat({key(4, 3), key(5, 3), key(4, 4), key(5, 4)}),
       PREFIX + "unexpected end group tag"},
      {"end group inside a snapshot", ld(1, key(9, 4)),
       PREFIX + "ServerToAgent.msg: unexpected end group tag"},
      {"unterminated group", cat({key(4, 3), vi(1, 1)}), PREFIX + "invalid varint"},
      {"group member past the input", cat({key(4, 3), unhex("0a 05")}), PREFIX + "buffer underflow"},
      {"101 nested groups exceed the budget", nested_groups(101), PREFIX + "recursion limit reached"},
      {"100 nested groups inside a snapshot exceed the budget", ld(1, nested_groups(100)),
       PREFIX + "ServerToAgent.msg: recursion limit reached"},
      {"groups at the deepest message: 95 fit", ld(3, ld(1, ld(3, ld(3, ld(4, nested_groups(95)))))),
       ServerToAgent{ResyncResponse{{Delta{std::nullopt,
                                           DurabilityClass::Unspecified,
                                           {PeerChange{{}, "", Peer{"", "", "", {Endpoint{}}, {}, ""}}}}},
                                    false}}},
      {"groups at the deepest message: 96 do not", ld(3, ld(1, ld(3, ld(3, ld(4, nested_groups(96)))))),
       PREFIX + "Peer.endpoints: PeerChange.peer: Delta.changes: ResyncResponse.deltas: ServerToAgent.msg: "
                "recursion limit reached"},
  });
}

// Narrowing keeps the low 32 bits: 4294967297 is 2^32 + 1, so priority reads 1; ten bytes of all
// ones and ff ff ff ff 0f both narrow to 0xffffffff, kind -1; (1 << 32) | 3 narrows to 3, Relay.
// Numbers outside the named enumerators, like 77, are kept as they are, and a later 0 replaces an
// earlier 3.
TEST(WireDecode, EndpointVarints) {
  run_cases<Endpoint>({
      {"priority keeps the low 32 bits", vi(3, 4294967297ull), Endpoint{EndpointKind::Unspecified, "", 1}},
      {"kind -1 from ten bytes", unhex("08 ff ff ff ff ff ff ff ff ff 01"),
       Endpoint{static_cast<EndpointKind>(-1), "", 0}},
      {"kind from five bytes", unhex("08 ff ff ff ff 0f"), Endpoint{static_cast<EndpointKind>(-1), "", 0}},
      {"unknown kind is kept", vi(1, 77), Endpoint{static_cast<EndpointKind>(77), "", 0}},
      {"kind's high bits are dropped", vi(1, (1ull << 32) | 3), Endpoint{EndpointKind::Relay, "", 0}},
      {"zero on the wire is zero", cat({vi(1, 3), vi(1, 0), ld(2, "a")}),
       Endpoint{EndpointKind::Unspecified, "a", 0}},
      {"fields in any order", cat({vi(3, 9), ld(2, "a"), vi(1, 2)}), Endpoint{EndpointKind::Srflx, "a", 9}},
  });
}

// The nonce is raw bytes with no UTF-8 check, so ff 00 fe passes; the ten-byte varint is 2^64 - 1,
// the largest ttl. A repeated nonce replaces rather than appends.
TEST(WireDecode, RegistrationResponses) {
  run_cases<BeginResponse>({
      {"nonce is bytes, not text", cat({ld(1, unhex("ff 00 fe")), unhex("10 ff ff ff ff ff ff ff ff ff 01")}),
       BeginResponse{{0xff, 0x00, 0xfe}, std::numeric_limits<std::uint64_t>::max()}},
      {"later nonce replaces", cat({ld(1, unhex("01 02")), ld(1, unhex("03"))}), BeginResponse{{0x03}, 0}},
      {"ttl as fixed64", unhex("11 00 00 00 00 00 00 00 00"),
       PREFIX + "BeginResponse.nonce_ttl_seconds: invalid wire type: SixtyFourBit (expected Varint)"},
  });
  // The varint under field 6 leaves no trace in the five decoded strings. A bad token at the top
  // level gets a one-step path.
  run_cases<CompleteResponse>({
      {"every field",
       cat({ld(1, "id"), ld(2, "100.64.0.2"), ld(3, "tok"), ld(4, "eu"), ld(5, "e:1"), vi(6, 1)}),
       CompleteResponse{"id", "100.64.0.2", "tok", "eu", "e:1"}},
      {"bad token text", ld(3, unhex("80")),
       PREFIX +
           "CompleteResponse.auth_token: " + std::string("invalid string value: data is not UTF-8 encoded")},
  });
}

// What the agent writes reads back the same, for every message it writes.
TEST(WireDecode, AgentMessagesRoundTrip) {
  // Versions appear both absent and present-but-zero, since presence must survive the round trip;
  // the -7 kind checks negative enumerations.
  const AgentToServer msgs[] = {
      AgentToServer{},
      AgentToServer{AgentHello{"tok", std::nullopt}},
      AgentToServer{AgentHello{"", Version{}}},
      AgentToServer{EndpointReport{{Endpoint{EndpointKind::Host, "10.0.0.1:51820", 100},
                                    Endpoint{static_cast<EndpointKind>(-7), "x", 0}}}},
      AgentToServer{ResyncRequest{Version{5, 6}}},
  };
  for (const auto& m : msgs) {
    // Each message is encoded, decoded and compared whole, so any field lost or altered in either
    // direction fails that message.
    auto back = decode<AgentToServer>(encode(m));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_TRUE(*back == m) << hex(encode(m));
  }
}

}  // namespace
}  // namespace quellmar::wire

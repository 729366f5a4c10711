/*
 * Table-driven tests of the STUN parser, plus checks of the request builder, the type error text
 * and the freshness of ids. Replies are put together from a header helper (reply) and an attribute
 * helper (attr), so each case can vary one thing: type, cookie, id, length field or padding. cat
 * joins the pieces. Every case runs through parse_binding_response with the fixed TXID and is
 * compared as one text, the address or the error.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stun/stun.h"

namespace quellmar::stun {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The same id as bytes 8 to 19 of the "RFC 5769 sample" case, so that byte array parses with the
// same id as the built replies.
const TransactionId TXID = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// A reply header followed by `attrs`; the length field is written as given, not computed.
Bytes reply(std::uint16_t type, const Bytes& attrs, std::uint32_t cookie = MAGIC_COOKIE,
            const TransactionId& txid = TXID, int length_field = -1) {
  // -1 means the real size of attrs; any other value writes a length that disagrees with the
  // datagram, to show that the parser ignores it.
  std::uint16_t len =
      length_field < 0 ? static_cast<std::uint16_t>(attrs.size()) : static_cast<std::uint16_t>(length_field);
  Bytes b = {static_cast<std::uint8_t>(type >> 8),    static_cast<std::uint8_t>(type),
             static_cast<std::uint8_t>(len >> 8),     static_cast<std::uint8_t>(len),
             static_cast<std::uint8_t>(cookie >> 24), static_cast<std::uint8_t>(cookie >> 16),
             static_cast<std::uint8_t>(cookie >> 8),  static_cast<std::uint8_t>(cookie)};
  // Header bytes 8 to 19 hold the id, so the attributes start at byte 20.
  b.insert(b.end(), txid.begin(), txid.end());
  b.insert(b.end(), attrs.begin(), attrs.end());
  return b;
}

// One attribute with its value padded to a multiple of four (unless `pad` is false).
Bytes attr(std::uint16_t type, const Bytes& value, bool pad = true) {
  Bytes b = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
             static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())};
  b.insert(b.end(), value.begin(), value.end());
  // With pad false the padding is left off, as it may be for the last attribute of a datagram.
  if (pad)
    while (b.size() % 4) b.push_back(0);
  return b;
}

// XOR-MAPPED-ADDRESS value for 192.0.2.7:51820 with the fixed cookie, worked out by hand:
// 51820 = 0xca6c ^ 0x2112 = 0xeb7e; 192.0.2.7 ^ 21.12.a4.42 = e1.12.a6.45.
const Bytes XMA_192_0_2_7 = {0x00, 0x01, 0xeb, 0x7e, 0xe1, 0x12, 0xa6, 0x45};
// Family 2 with a 16-byte address: the parser rejects it on the family byte and reads nothing past
// the first 8 bytes.
const Bytes XMA_IPV6 = {0x00, 0x02, 0xeb, 0x7e, 0x21, 0x12, 0xa4, 0x42, 1,  2,
                        3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
// A plain MAPPED-ADDRESS (type 0x0001) with the address unmasked, which the parser must not take
// for the XOR form.
const Bytes MAPPED_192_0_2_7 = {0x00, 0x01, 0xca, 0x6c, 192, 0, 2, 7};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Case {
  const char* name;
  Bytes bytes;
  std::string want;  // address text, or the error text
};

std::vector<Case> cases() {
  const std::string ok = "192.0.2.7:51820";
  const std::string none = ERR_NO_XOR_MAPPED;
  // 63 other attributes: the next one is the 64th.
  Bytes others63;
  // Each 'x' attribute takes 8 bytes (4 of header, 1 of value, 3 of padding), so the 63 of them
  // fill 504 bytes.
  for (int i = 0; i < 63; ++i) others63 = cat({others63, attr(0x8022, {'x'})});
  Bytes nineteen = reply(BINDING_SUCCESS, {});
  // Dropping the last id byte leaves 19 bytes.
  nineteen.pop_back();
  Bytes past_end = reply(BINDING_SUCCESS, attr(0x0020, XMA_192_0_2_7));
  // Dropping the last byte of the address value means its declared length of 8 runs one byte past
  // the end.
  past_end.pop_back();
  // An 8-byte attribute, then 3 stray bytes: after it q = 28, and q + 4 = 32 exceeds the size of
  // 31, so the walk ends without reading them.
  Bytes short_tail = reply(BINDING_SUCCESS, cat({attr(0x8022, {'a', 'b', 'c', 'd'}), {0, 0x20, 0}}));
  // The cases follow the parser's order of checks: size, then type (even before the id), then id,
  // then the attribute walk. In "IPv6 first decides" the first long-enough XOR-MAPPED-ADDRESS ends
  // the walk although a usable one follows. In the 64th and 65th cases the examined count reaches
  // 64 at the address, or at the empty attribute before it. For the RFC 5769 sample, 0xa147 ^
  // 0x2112 = 0x8055 = 32853, and e1.12.a6.43 ^ 21.12.a4.42 = 192.0.2.1.
  return {
      {"empty", {}, ERR_TOO_SHORT},
      {"19 bytes", nineteen, ERR_TOO_SHORT},
      {"binding request", reply(0x0001, attr(0x0020, XMA_192_0_2_7)),
       "not a STUN binding success response (type 0x0001)"},
      {"binding error response", reply(0x0111, {}), "not a STUN binding success response (type 0x0111)"},
      {"type checked before the id", reply(0xabcd, {}, MAGIC_COOKIE, TransactionId{}),
       "not a STUN binding success response (type 0xabcd)"},
      {"other transaction id",
       reply(BINDING_SUCCESS, attr(0x0020, XMA_192_0_2_7), MAGIC_COOKIE, TransactionId{}), ERR_TXID_MISMATCH},
      {"exactly 20 bytes", reply(BINDING_SUCCESS, {}), none},
      {"23 bytes", reply(BINDING_SUCCESS, {0, 0x20, 0}), none},
      {"plain", reply(BINDING_SUCCESS, attr(0x0020, XMA_192_0_2_7)), ok},
      {"other cookie decodes with the fixed one",
       reply(BINDING_SUCCESS, attr(0x0020, XMA_192_0_2_7), 0xdeadbeef), ok},
      {"length field ignored", reply(BINDING_SUCCESS, attr(0x0020, XMA_192_0_2_7), MAGIC_COOKIE, TXID, 500),
       ok},
      {"reserved byte ignored",
       reply(BINDING_SUCCESS, attr(0x0020, {0xff, 0x01, 0xeb, 0x7e, 0xe1, 0x12, 0xa6, 0x45})), ok},
      {"longer value, first 8 bytes read",
       reply(BINDING_SUCCESS, attr(0x0020, cat({XMA_192_0_2_7, {9, 9, 9, 9}}))), ok},
      {"short XOR-MAPPED-ADDRESS skipped",
       reply(BINDING_SUCCESS,
             cat({attr(0x0020, {0x00, 0x01, 0x12, 0x34, 0x56, 0x78, 0x9a}), attr(0x0020, XMA_192_0_2_7)})),
       ok},
      {"IPv6 first decides",
       reply(BINDING_SUCCESS, cat({attr(0x0020, XMA_IPV6), attr(0x0020, XMA_192_0_2_7)})), ERR_NOT_IPV4},
      {"family 0", reply(BINDING_SUCCESS, attr(0x0020, {0x00, 0x00, 0xeb, 0x7e, 0xe1, 0x12, 0xa6, 0x45})),
       ERR_NOT_IPV4},
      {"only MAPPED-ADDRESS", reply(BINDING_SUCCESS, attr(0x0001, MAPPED_192_0_2_7)), none},
      {"after an odd-length attribute and its padding",
       reply(BINDING_SUCCESS, cat({attr(0x8022, {'a', 'b', 'c', 'd', 'e'}), attr(0x0020, XMA_192_0_2_7)})),
       ok},
      {"XOR-MAPPED-ADDRESS running past the end", past_end, none},
      {"other attribute running past the end",
       reply(BINDING_SUCCESS, cat({{0x80, 0x22, 0x01, 0x00, 'a'}, attr(0x0020, XMA_192_0_2_7)})), none},
      {"last attribute without its padding is examined",
       reply(BINDING_SUCCESS, attr(0x0020, cat({XMA_192_0_2_7, {0}}), false)), ok},
      {"fewer than 4 bytes after the last attribute", short_tail, none},
      {"64th attribute reached", reply(BINDING_SUCCESS, cat({others63, attr(0x0020, XMA_192_0_2_7)})), ok},
      {"65th attribute not reached",
       reply(BINDING_SUCCESS, cat({others63, attr(0x8022, {}), attr(0x0020, XMA_192_0_2_7)})), none},
      // Laid out as the sample IPv4 response of RFC 5769: SOFTWARE (11 bytes, padded), the address,
      // MESSAGE-INTEGRITY and FINGERPRINT, all of which but the address are skipped.
      {"RFC 5769 sample",
       {0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
        0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
        0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
        0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
        0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96},
       "192.0.2.1:32853"},
  };
}

TEST(ParseBindingResponse, Cases) {
  for (const auto& c : cases()) {
    auto r = parse_binding_response(c.bytes, TXID);
    // Taking the address text or the error text lets one `want` field hold either outcome.
    std::string got = r.ok() ? to_string(r.value()) : r.error();
    EXPECT_EQ(got, c.want) << c.name;
    if (r.ok()) {
      // A success must never carry an IPv6 address.
      EXPECT_FALSE(r->ip.v6) << c.name;
    }
  }
}

TEST(BindingTypeError, FourLowerCaseHexDigits) {
  EXPECT_EQ(binding_type_error(0), "not a STUN binding success response (type 0x0000)");
  EXPECT_EQ(binding_type_error(0x0111), "not a STUN binding success response (type 0x0111)");
  EXPECT_EQ(binding_type_error(0xABCD), "not a STUN binding success response (type 0xabcd)");
}

TEST(BindingRequest, TwentyBytesWithoutAttributes) {
  auto req = build_binding_request(TXID);
  // Type 0x0001, length 0, then the cookie bytes 21 12 a4 42.
  Bytes want = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
  want.insert(want.end(), TXID.begin(), TXID.end());
  EXPECT_EQ(Bytes(req.begin(), req.end()), want);
}

// Two draws of 12 random bytes; they are equal only with a chance of 2^-96.
TEST(BindingRequest, FreshTransactionIds) { EXPECT_NE(random_transaction_id(), random_transaction_id()); }

}  // namespace
}  // namespace quellmar::stun

// STUN Binding (RFC 5389), as far as the agent uses it: one request without attributes, and the
// IPv4 XOR-MAPPED-ADDRESS of the success response.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "rt/net_addr.h"
#include "rt/result.h"

namespace quellmar::stun {

using TransactionId = std::array<std::uint8_t, 12>;

inline constexpr std::size_t HEADER_LEN = 20;
inline constexpr std::uint16_t BINDING_REQUEST = 0x0001;
inline constexpr std::uint16_t BINDING_SUCCESS = 0x0101;
inline constexpr std::uint32_t MAGIC_COOKIE = 0x2112A442;
inline constexpr std::uint16_t ATTR_XOR_MAPPED_ADDRESS = 0x0020;
// A reply may list many attributes; the walk stops after this many.
inline constexpr int MAX_ATTRIBUTES = 64;

// The texts of every way a query can fail, other than the socket's own errors.
inline constexpr const char* ERR_TIMED_OUT = "STUN response timed out";
inline constexpr const char* ERR_TOO_SHORT = "STUN message too short";
inline constexpr const char* ERR_TXID_MISMATCH = "STUN transaction id mismatch";
inline constexpr const char* ERR_NO_XOR_MAPPED = "no XOR-MAPPED-ADDRESS attribute in STUN response";
inline constexpr const char* ERR_NOT_IPV4 = "only IPv4 XOR-MAPPED-ADDRESS supported in MVP";

// A fresh id from the system's cryptographically secure generator.
TransactionId random_transaction_id();

// The 20-byte Binding request: type, zero length, magic cookie, transaction id.
std::array<std::uint8_t, HEADER_LEN> build_binding_request(const TransactionId& txid) noexcept;

// "not a STUN binding success response (type 0x....)".
std::string binding_type_error(std::uint16_t type);

// The IPv4 server-reflexive address of a Binding success response for `txid`, or why there is none.
// Neither the reply's cookie nor its length field is read: the datagram's size decides.
Result<SocketAddr, std::string> parse_binding_response(std::span<const std::uint8_t> bytes,
                                                       const TransactionId& txid);

}  // namespace quellmar::stun

// The field tables of the quellmar.v1 messages: one table per message, listing for each field its
// number, its kind (which fixes the wire type) and the record member it lives in. codec.cpp derives
// sizing, writing and reading from these tables alone; nothing here is per-message code.
//
// Internal to the wire library (and its tests); other modules use codec.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "wire/messages.h"

namespace quellmar::wire::schema {

// The protobuf wire type numbers, which fill the low three bits of every field key; wire_type_of
// maps no Kind to StartGroup, EndGroup, SixtyFourBit or ThirtyTwoBit.
enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

// The field shapes a table entry can take; each fixes both the wire type and the record member
// type that member_fits accepts.
enum class Kind {
  String,           // string, UTF-8 checked
  Bytes,            // bytes
  UInt64,           // uint64
  UInt32,           // uint32
  Bool,             // bool
  Enum,             // an enumeration, int32 on the wire
  Message,          // a singular message field: std::optional<T>
  RepeatedString,   // repeated string
  RepeatedMessage,  // repeated T
  Oneof,            // std::variant<std::monostate, T1, T2, ...>, variant i has field number first + i - 1
};

// Only the four integer-like kinds travel as varints; strings, bytes, messages and the repeated
// and oneof kinds are length-delimited. Example: Kind::Enum gives Varint (0), Kind::Bytes gives
// LengthDelimited (2).
constexpr WireType wire_type_of(Kind k) {
  switch (k) {
    case Kind::UInt64:
    case Kind::UInt32:
    case Kind::Bool:
    case Kind::Enum:
      return WireType::Varint;
    default:
      return WireType::LengthDelimited;
  }
}

// Specialised below for every message; `name` is the message name used in decode error paths.
template <class M>
struct Table;

// Type traits for member_fits: is_optional matches std::optional<T>, is_vector any std::vector.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
// Matches only a variant whose first alternative is std::monostate, so a variant without the empty
// state cannot be declared as a oneof.
template <class T>
struct is_oneof : std::false_type {};
template <class... Ts>
struct is_oneof<std::variant<std::monostate, Ts...>> : std::true_type {};

// Checks at compile time that a member's type can hold the given kind; exactly one branch applies,
// and an unmatched kind yields false.
template <Kind K, class T>
constexpr bool member_fits() {
  if constexpr (K == Kind::String) return std::is_same_v<T, std::string>;
  if constexpr (K == Kind::Bytes) return std::is_same_v<T, std::vector<std::uint8_t>>;
  if constexpr (K == Kind::UInt64) return std::is_same_v<T, std::uint64_t>;
  if constexpr (K == Kind::UInt32) return std::is_same_v<T, std::uint32_t>;
  if constexpr (K == Kind::Bool) return std::is_same_v<T, bool>;
  // Enums must have int32 as underlying type, matching the int32 wire form; underlying_type_t is
  // only asked of an actual enum, so other types fall through to false.
  if constexpr (K == Kind::Enum) {
    if constexpr (std::is_enum_v<T>) return std::is_same_v<std::underlying_type_t<T>, std::int32_t>;
    return false;
  }
  // Accepts any std::optional; the value type itself is not checked here.
  if constexpr (K == Kind::Message) return is_optional<T>::value;
  if constexpr (K == Kind::RepeatedString) return std::is_same_v<T, std::vector<std::string>>;
  // std::string is a class, so vector<string> is excluded explicitly to keep it RepeatedString;
  // Bytes (vector<uint8_t>) fails the class test.
  if constexpr (K == Kind::RepeatedMessage)
    return is_vector<T>::value && std::is_class_v<typename T::value_type> &&
           !std::is_same_v<T, std::vector<std::string>>;
  if constexpr (K == Kind::Oneof) return is_oneof<T>::value;
  return false;
}

// One table entry: kind and wire type are compile-time constants of the type, while number, member
// and name are values kept in the constexpr tuple.
template <Kind K, class M, class T>
struct Field {
  static constexpr Kind kind = K;
  static constexpr WireType wire_type = wire_type_of(K);
  using Message = M;
  using Member = T;
  std::uint32_t number;
  T M::*member;
  std::string_view name;
};

// K is given explicitly; M and T are deduced from the member pointer, so field<Kind::UInt64>(1,
// &Version::lease_epoch, ...) builds Field<Kind::UInt64, Version, std::uint64_t>.
template <Kind K, class M, class T>
constexpr Field<K, M, T> field(std::uint32_t number, T M::*member, std::string_view name) {
  // A mismatched kind stops the build: field<Kind::UInt32> on the uint64 lease_epoch fails here.
  static_assert(member_fits<K, T>(), "the member's type does not carry this kind of field");
  return {number, member, name};
}

// Field numbers a table entry covers: one, or the run of a oneof's variants.
template <class F>
constexpr std::uint32_t last_number(const F& f) {
  // variant_size_v counts the monostate, so n variants give size n + 1 and the run ends at number
  // + n - 1; ServerToAgent: size 4, number 1, last 3.
  if constexpr (F::kind == Kind::Oneof)
    return f.number + static_cast<std::uint32_t>(std::variant_size_v<typename F::Member>) - 2;
  else
    return f.number;
}

// The encoder writes fields in table order, so the table must list them in ascending numbers.
template <class Tuple>
constexpr bool ascending(const Tuple& fields) {
  // Folds over the entries left to right; each number must exceed the previous entry's last number
  // and stay below 2^29, the protobuf field number bound.
  return std::apply(
      [](const auto&... f) {
        // Starting at 0 makes 1 the smallest allowed first number; once ok is false it stays
        // false.
        std::uint32_t prev = 0;
        bool ok = true;
        ((ok = ok && f.number > prev && f.number < (1u << 29), prev = last_number(f)), ...);
        return ok;
      },
      fields);
}

using namespace quellmar::v1;

template <>
struct Table<Version> {
  static constexpr std::string_view name = "Version";
  static constexpr auto fields = std::make_tuple(field<Kind::UInt64>(1, &Version::lease_epoch, "lease_epoch"),
                                                 field<Kind::UInt64>(2, &Version::version, "version"));
};

template <>
struct Table<Endpoint> {
  static constexpr std::string_view name = "Endpoint";
  // kind is Kind::Enum, so any int32 value is stored, listed in EndpointKind or not.
  static constexpr auto fields = std::make_tuple(field<Kind::Enum>(1, &Endpoint::kind, "kind"),
                                                 field<Kind::String>(2, &Endpoint::addr, "addr"),
                                                 field<Kind::UInt32>(3, &Endpoint::priority, "priority"));
};

template <>
struct Table<Peer> {
  static constexpr std::string_view name = "Peer";
  // endpoints holds nested Endpoint messages, while allowed_ips is a list of plain strings, hence
  // the two repeated kinds.
  static constexpr auto fields =
      std::make_tuple(field<Kind::String>(1, &Peer::node_id, "node_id"),
                      field<Kind::String>(2, &Peer::wg_public_key, "wg_public_key"),
                      field<Kind::String>(3, &Peer::mesh_ip, "mesh_ip"),
                      field<Kind::RepeatedMessage>(4, &Peer::endpoints, "endpoints"),
                      field<Kind::RepeatedString>(5, &Peer::allowed_ips, "allowed_ips"),
                      field<Kind::String>(6, &Peer::hostname, "hostname"));
};

template <>
struct Table<PeerChange> {
  static constexpr std::string_view name = "PeerChange";
  // peer is an optional message, so a change may carry a node_id with or without a Peer body.
  static constexpr auto fields = std::make_tuple(field<Kind::Enum>(1, &PeerChange::op, "op"),
                                                 field<Kind::String>(2, &PeerChange::node_id, "node_id"),
                                                 field<Kind::Message>(3, &PeerChange::peer, "peer"));
};

template <>
struct Table<MapSnapshot> {
  static constexpr std::string_view name = "MapSnapshot";
  // version is an optional Version message; peers is a repeated Peer message.
  static constexpr auto fields =
      std::make_tuple(field<Kind::Message>(1, &MapSnapshot::version, "version"),
                      field<Kind::String>(2, &MapSnapshot::self_mesh_ip, "self_mesh_ip"),
                      field<Kind::RepeatedMessage>(3, &MapSnapshot::peers, "peers"));
};

template <>
struct Table<Delta> {
  static constexpr std::string_view name = "Delta";
  static constexpr auto fields =
      std::make_tuple(field<Kind::Message>(1, &Delta::version, "version"),
                      field<Kind::Enum>(2, &Delta::durability_class, "durability_class"),
                      field<Kind::RepeatedMessage>(3, &Delta::changes, "changes"));
};

template <>
struct Table<ResyncResponse> {
  static constexpr std::string_view name = "ResyncResponse";
  // snapshot_follows is a bool varint after the repeated Delta entries.
  static constexpr auto fields =
      std::make_tuple(field<Kind::RepeatedMessage>(1, &ResyncResponse::deltas, "deltas"),
                      field<Kind::Bool>(2, &ResyncResponse::snapshot_follows, "snapshot_follows"));
};

// The single oneof entry covers field numbers 1 to 3, in variant order: MapSnapshot 1, Delta 2,
// ResyncResponse 3; ascending would reject any further field numbered 3 or below.
template <>
struct Table<ServerToAgent> {
  static constexpr std::string_view name = "ServerToAgent";
  // snapshot = 1, delta = 2, resync = 3
  static constexpr auto fields = std::make_tuple(field<Kind::Oneof>(1, &ServerToAgent::msg, "msg"));
};

template <>
struct Table<AgentHello> {
  static constexpr std::string_view name = "AgentHello";
  // last_version is optional, so the hello can carry no Version at all.
  static constexpr auto fields =
      std::make_tuple(field<Kind::String>(1, &AgentHello::auth_token, "auth_token"),
                      field<Kind::Message>(2, &AgentHello::last_version, "last_version"));
};

template <>
struct Table<EndpointReport> {
  static constexpr std::string_view name = "EndpointReport";
  static constexpr auto fields =
      std::make_tuple(field<Kind::RepeatedMessage>(1, &EndpointReport::endpoints, "endpoints"));
};

template <>
struct Table<ResyncRequest> {
  static constexpr std::string_view name = "ResyncRequest";
  static constexpr auto fields = std::make_tuple(field<Kind::Message>(1, &ResyncRequest::since, "since"));
};

// Same layout as ServerToAgent: AgentHello 1, EndpointReport 2, ResyncRequest 3 from one oneof
// entry at 1.
template <>
struct Table<AgentToServer> {
  static constexpr std::string_view name = "AgentToServer";
  // hello = 1, endpoints = 2, resync = 3
  static constexpr auto fields = std::make_tuple(field<Kind::Oneof>(1, &AgentToServer::msg, "msg"));
};

template <>
struct Table<BeginRequest> {
  static constexpr std::string_view name = "BeginRequest";
  static constexpr auto fields =
      std::make_tuple(field<Kind::String>(1, &BeginRequest::join_code, "join_code"),
                      field<Kind::String>(2, &BeginRequest::node_key, "node_key"),
                      field<Kind::String>(3, &BeginRequest::agent_version, "agent_version"));
};

template <>
struct Table<BeginResponse> {
  static constexpr std::string_view name = "BeginResponse";
  // nonce is Bytes, so it is not held to the UTF-8 check that String fields get.
  static constexpr auto fields =
      std::make_tuple(field<Kind::Bytes>(1, &BeginResponse::nonce, "nonce"),
                      field<Kind::UInt64>(2, &BeginResponse::nonce_ttl_seconds, "nonce_ttl_seconds"));
};

template <>
struct Table<CompleteRequest> {
  static constexpr std::string_view name = "CompleteRequest";
  // signature is the only Bytes field; the other five are strings.
  static constexpr auto fields =
      std::make_tuple(field<Kind::String>(1, &CompleteRequest::join_code, "join_code"),
                      field<Kind::String>(2, &CompleteRequest::node_key, "node_key"),
                      field<Kind::String>(3, &CompleteRequest::wg_public_key, "wg_public_key"),
                      field<Kind::Bytes>(4, &CompleteRequest::signature, "signature"),
                      field<Kind::String>(5, &CompleteRequest::hostname, "hostname"),
                      field<Kind::String>(6, &CompleteRequest::os, "os"));
};

template <>
struct Table<CompleteResponse> {
  static constexpr std::string_view name = "CompleteResponse";
  static constexpr auto fields =
      std::make_tuple(field<Kind::String>(1, &CompleteResponse::node_id, "node_id"),
                      field<Kind::String>(2, &CompleteResponse::mesh_ip, "mesh_ip"),
                      field<Kind::String>(3, &CompleteResponse::auth_token, "auth_token"),
                      field<Kind::String>(4, &CompleteResponse::home_region, "home_region"),
                      field<Kind::String>(5, &CompleteResponse::edge_endpoint, "edge_endpoint"));
};

}  // namespace quellmar::wire::schema

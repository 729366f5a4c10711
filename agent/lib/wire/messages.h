// The quellmar.v1 messages as plain value records, in the shape of agent/proto/quellmar/v1/quellmar.proto.
// Fields follow their field numbers. Scalars, strings and bytes have no presence (empty means unset);
// message fields are std::optional (present, possibly all defaults, or absent); a oneof is a variant
// whose std::monostate means "no variant chosen". The wire form lives in codec.h.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quellmar::v1 {

// Enumerations travel as 32-bit signed integers; any int32 may be stored, known or not.
enum class EndpointKind : std::int32_t { Unspecified = 0, Host = 1, Srflx = 2, Relay = 3 };
enum class PeerChangeOp : std::int32_t { Unspecified = 0, Upsert = 1, Remove = 2 };
enum class DurabilityClass : std::int32_t { Unspecified = 0, BestEffort = 1, Durable = 2 };

// Ordered by lease_epoch, then version.
struct Version {
  std::uint64_t lease_epoch = 0;
  std::uint64_t version = 0;
  bool operator==(const Version&) const = default;
  auto operator<=>(const Version&) const = default;
};

struct Endpoint {
  EndpointKind kind{};
  std::string addr;
  std::uint32_t priority = 0;
  bool operator==(const Endpoint&) const = default;
};

struct Peer {
  std::string node_id;
  std::string wg_public_key;
  std::string mesh_ip;
  std::vector<Endpoint> endpoints;
  std::vector<std::string> allowed_ips;
  std::string hostname;
  bool operator==(const Peer&) const = default;
};

struct PeerChange {
  PeerChangeOp op{};
  std::string node_id;
  std::optional<Peer> peer;
  bool operator==(const PeerChange&) const = default;
};

struct MapSnapshot {
  std::optional<Version> version;
  std::string self_mesh_ip;
  std::vector<Peer> peers;
  bool operator==(const MapSnapshot&) const = default;
};

struct Delta {
  std::optional<Version> version;
  DurabilityClass durability_class{};
  std::vector<PeerChange> changes;
  bool operator==(const Delta&) const = default;
};

struct ResyncResponse {
  std::vector<Delta> deltas;
  bool snapshot_follows = false;
  bool operator==(const ResyncResponse&) const = default;
};

// oneof msg: 1 snapshot, 2 delta, 3 resync.
struct ServerToAgent {
  std::variant<std::monostate, MapSnapshot, Delta, ResyncResponse> msg;
  bool operator==(const ServerToAgent&) const = default;
};

struct AgentHello {
  std::string auth_token;
  std::optional<Version> last_version;
  bool operator==(const AgentHello&) const = default;
};

struct EndpointReport {
  std::vector<Endpoint> endpoints;
  bool operator==(const EndpointReport&) const = default;
};

struct ResyncRequest {
  std::optional<Version> since;
  bool operator==(const ResyncRequest&) const = default;
};

// oneof msg: 1 hello, 2 endpoints, 3 resync.
struct AgentToServer {
  std::variant<std::monostate, AgentHello, EndpointReport, ResyncRequest> msg;
  bool operator==(const AgentToServer&) const = default;
};

struct BeginRequest {
  std::string join_code;
  std::string node_key;
  std::string agent_version;
  bool operator==(const BeginRequest&) const = default;
};

struct BeginResponse {
  std::vector<std::uint8_t> nonce;
  std::uint64_t nonce_ttl_seconds = 0;
  bool operator==(const BeginResponse&) const = default;
};

struct CompleteRequest {
  std::string join_code;
  std::string node_key;
  std::string wg_public_key;
  std::vector<std::uint8_t> signature;
  std::string hostname;
  std::string os;
  bool operator==(const CompleteRequest&) const = default;
};

struct CompleteResponse {
  std::string node_id;
  std::string mesh_ip;
  std::string auth_token;
  std::string home_region;
  std::string edge_endpoint;
  bool operator==(const CompleteResponse&) const = default;
};

// The text log lines print for a version: "Version { lease_epoch: 3, version: 17 }".
std::string debug_text(const Version& v);
// "Some(Version { lease_epoch: 3, version: 17 })" when present, "None" when absent.
std::string debug_text(const std::optional<Version>& v);

}  // namespace quellmar::v1

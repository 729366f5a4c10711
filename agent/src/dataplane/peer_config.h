// Peers as the data plane sees them: the summary the map consumer makes of each map entry, the
// decoded configuration published to the data plane, and the paths by which a peer is reached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataplane/key32.h"
#include "rt/net_addr.h"
#include "wire/messages.h"

namespace quellmar::dataplane {

// One peer as handed to a WireGuard backend: copies of the map entry's fields, nothing decoded.
struct PeerSummary {
  std::string node_id;
  std::string hostname;
  std::string mesh_ip;
  std::string wg_public_key;  // Base64 text as received
  std::vector<v1::Endpoint> endpoints;
  friend bool operator==(const PeerSummary&, const PeerSummary&) = default;
};

// A way to reach a peer: plain WireGuard datagrams to an address, or relay frames.
struct PeerPath {
  enum Kind : std::uint8_t { Direct, Relay };
  Kind kind = Direct;
  SocketAddr addr;
  // Equal when the kind and the whole address (IPv6 flow label and scope id included) are equal.
  friend bool operator==(const PeerPath&, const PeerPath&) = default;
};

// "Direct(192.0.2.7:51820)", "Relay([2001:db8::1]:3478)".
std::string debug_text(const PeerPath& path);
// "None", or "Some(" + the path's text + ")".
std::string debug_text(const std::optional<PeerPath>& path);

// One peer as the data plane needs it.
struct PeerConfig {
  std::string node_id;
  std::string mesh_ip;               // may be empty
  std::vector<PeerPath> candidates;  // map order, no repeats
  Key32 public_key{};
  friend bool operator==(const PeerConfig&, const PeerConfig&) = default;
};

// None when the key is not canonical padded standard Base64 of exactly 32 bytes. Endpoints whose
// address is not a numeric socket address are skipped; kind Relay gives a relay path, every other
// kind a direct one; a path already listed is skipped.
std::optional<PeerConfig> peer_config_from_summary(const PeerSummary& summary);
// The same field by field, for a map entry kept in another form: the configuration without candidates
// (none when the key is not canonical), then each endpoint in map order.
std::optional<PeerConfig> peer_config_without_candidates(std::string_view node_id, std::string_view mesh_ip,
                                                         std::string_view wg_public_key);
void add_endpoint(PeerConfig& config, v1::EndpointKind kind, std::string_view addr);

// The 32 bytes of a canonical padded standard Base64 text, or none.
std::optional<Key32> decode_key_base64(std::string_view text);

}  // namespace quellmar::dataplane

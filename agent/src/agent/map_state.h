// The agent's copy of the network map and the rules by which snapshots and deltas change it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dataplane/keyed_hash.h"
#include "wire/messages.h"

namespace quellmar::agent {

// Keyed by each peer's own node id; iteration order is deliberately unpredictable.
using PeerTable = std::unordered_map<std::string, v1::Peer, dataplane::KeyedHasher>;

struct MapState {
  std::optional<v1::Version> version;
  std::string self_mesh_ip;
  PeerTable peers;
};

// Applies `delta` in place. Returns true when it was stale and nothing changed.
bool apply_delta(MapState& state, const v1::Delta& delta);

// The table of a snapshot's peers; a node id listed twice keeps the later peer.
PeerTable peers_by_node_id(std::vector<v1::Peer> peers);

}  // namespace quellmar::agent

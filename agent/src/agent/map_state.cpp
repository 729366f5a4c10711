#include "agent/map_state.h"

namespace quellmar::agent {

namespace {

bool is_stale(const std::optional<v1::Version>& stored, const std::optional<v1::Version>& incoming) {
  if (!incoming) return true;
  if (!stored) return false;
  if (incoming->lease_epoch != stored->lease_epoch) return incoming->lease_epoch < stored->lease_epoch;
  return incoming->version <= stored->version;
}

}  // namespace

bool apply_delta(MapState& state, const v1::Delta& delta) {
  if (is_stale(state.version, delta.version)) return true;
  for (const auto& change : delta.changes) {
    switch (change.op) {
      case v1::PeerChangeOp::Upsert:
        // Stored under the peer's own id; the change's node_id is not consulted.
        if (change.peer) state.peers.insert_or_assign(change.peer->node_id, *change.peer);
        break;
      case v1::PeerChangeOp::Remove:
        state.peers.erase(change.node_id);
        break;
      default:
        break;
    }
  }
  state.version = delta.version;
  return false;
}

PeerTable peers_by_node_id(std::vector<v1::Peer> peers) {
  PeerTable table;
  table.reserve(peers.size());
  for (auto& p : peers) {
    std::string key = p.node_id;
    table.insert_or_assign(std::move(key), std::move(p));
  }
  return table;
}

}  // namespace quellmar::agent

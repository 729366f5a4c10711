// The agent's copy of the network map and the rules by which snapshots and deltas change it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dataplane/keyed_hash.h"
#include "wire/messages.h"

namespace quellmar::agent {

// One peer of the map as the agent keeps it: every field of its v1::Peer packed into one block. A
// v1::Peer kept in a table takes five allocations and 400 bytes with a key and one endpoint; this
// takes one of about 150, which counts in a map of 100,000 peers.
class MapPeer {
 public:
  struct Endpoint {
    v1::EndpointKind kind;
    std::uint32_t priority;
    std::string_view addr;
  };

  explicit MapPeer(const v1::Peer& peer);
  MapPeer(MapPeer&&) noexcept = default;
  MapPeer& operator=(MapPeer&&) noexcept = default;

  std::string_view node_id() const noexcept;
  std::string_view wg_public_key() const noexcept;
  std::string_view mesh_ip() const noexcept;
  std::string_view hostname() const noexcept;
  std::size_t endpoint_count() const noexcept;
  // Calls `each(const Endpoint&)` for the endpoints in map order.
  template <class Each>
  void for_each_endpoint(Each&& each) const;
  // The record it was made from.
  v1::Peer peer() const;

  friend bool operator==(const MapPeer& a, const MapPeer& b) noexcept;

 private:
  // Where the endpoints start in the block (map_state.cpp tells the layout).
  const std::uint8_t* endpoints_start() const noexcept;
  static Endpoint read_endpoint(const std::uint8_t*& p) noexcept;

  std::unique_ptr<std::uint8_t[]> block_;
};

template <class Each>
void MapPeer::for_each_endpoint(Each&& each) const {
  const std::uint8_t* p = endpoints_start();
  for (std::size_t i = 0, n = endpoint_count(); i < n; ++i) each(read_endpoint(p));
}

// The map's peers, each under its own node id. Iteration order is deliberately unpredictable. The
// keys view the node ids in the peers' blocks, so a table is moved, never copied.
class PeerTable {
 public:
  struct Hash {
    dataplane::KeyedHasher keyed;
    std::size_t operator()(std::string_view s) const noexcept {
      return keyed.bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    }
  };
  using Map = std::unordered_map<std::string_view, MapPeer, Hash>;

  PeerTable() = default;
  PeerTable(PeerTable&&) noexcept = default;
  PeerTable& operator=(PeerTable&&) noexcept = default;

  // Stores `peer` under its node id, in place of a peer stored there before.
  void upsert(const v1::Peer& peer);
  // False when no peer had that id.
  bool erase(std::string_view node_id);
  // Throws std::out_of_range for an id not stored.
  const MapPeer& at(std::string_view node_id) const { return peers_.at(node_id); }
  std::size_t count(std::string_view node_id) const { return peers_.count(node_id); }
  std::size_t size() const noexcept { return peers_.size(); }
  void reserve(std::size_t n) { peers_.reserve(n); }
  Map::const_iterator begin() const noexcept { return peers_.begin(); }
  Map::const_iterator end() const noexcept { return peers_.end(); }

 private:
  Map peers_;
};

struct MapState {
  std::optional<v1::Version> version;
  std::string self_mesh_ip;
  PeerTable peers;
};

// Applies `delta` in place. Returns true when it was stale and nothing changed.
bool apply_delta(MapState& state, const v1::Delta& delta);

// The table of a snapshot's peers; a node id listed twice keeps the later peer.
PeerTable peers_by_node_id(const std::vector<v1::Peer>& peers);

}  // namespace quellmar::agent

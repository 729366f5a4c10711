/*
 * Keeps the map's peers packed and applies versioned deltas. MapPeer serializes a v1::Peer into
 * one heap block with a 12-byte header of size and counts, and its accessors walk the
 * length-prefixed texts from the header on each call. PeerTable keys each block by a view of the
 * node id inside it. apply_delta rejects stale versions before touching the table and records the
 * new version afterwards.
 */
#include "agent/map_state.h"

#include <cstring>
#include <stdexcept>

namespace quellmar::agent {

namespace {

bool is_stale(const std::optional<v1::Version>& stored, const std::optional<v1::Version>& incoming) {
  // A delta without a version is always stale, while a state without one takes any versioned
  // delta. The epoch decides first, then the version must rise: stored (2, 7) rejects (2, 7) and
  // (1, 99) but takes (2, 8) and (3, 0).
  if (!incoming) return true;
  if (!stored) return false;
  if (incoming->lease_epoch != stored->lease_epoch) return incoming->lease_epoch < stored->lease_epoch;
  return incoming->version <= stored->version;
}

// A block: its size, the number of endpoints and of allowed IPs, then node id, public key, mesh IP
// and hostname, each endpoint as kind, priority and address, and the allowed IPs. Numbers are 32-bit
// in the machine's order, a text is its length and its bytes.
constexpr std::size_t HEADER = 12;

std::uint32_t load(const std::uint8_t* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void store(std::uint8_t*& p, std::uint32_t v) noexcept {
  std::memcpy(p, &v, sizeof v);
  p += sizeof v;
}

std::uint32_t checked_size(std::size_t n) {
  if (n > UINT32_MAX) throw std::length_error("map entry too large");
  return static_cast<std::uint32_t>(n);
}

void store_text(std::uint8_t*& p, std::string_view s) noexcept {
  store(p, static_cast<std::uint32_t>(s.size()));
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p += s.size();
}

std::string_view read_text(const std::uint8_t*& p) noexcept {
  const std::uint32_t n = load(p);
  std::string_view s(reinterpret_cast<const char*>(p + 4), n);
  p += 4 + n;
  return s;
}

}  // namespace

MapPeer::MapPeer(const v1::Peer& peer) {
  // Header, four length words for the texts, 12 bytes per endpoint (kind, priority, length) and 4
  // per allowed IP. For example, texts of 5, 44, 9 and 3 bytes plus one 9-byte endpoint give 12 +
  // 16 + 61 + 21 = 110.
  std::size_t size = HEADER + 4 * 4 + peer.node_id.size() + peer.wg_public_key.size() + peer.mesh_ip.size() +
                     peer.hostname.size();
  for (const auto& e : peer.endpoints) size += 12 + e.addr.size();
  for (const auto& a : peer.allowed_ips) size += 4 + a.size();
  // The header stores the total in 32 bits, so anything larger throws length_error before
  // allocation; the counts get the same check.
  const std::uint32_t total = checked_size(size);
  block_ = std::make_unique_for_overwrite<std::uint8_t[]>(total);
  std::uint8_t* p = block_.get();
  store(p, total);
  store(p, checked_size(peer.endpoints.size()));
  store(p, checked_size(peer.allowed_ips.size()));
  for (std::string_view s : {std::string_view(peer.node_id), std::string_view(peer.wg_public_key),
                             std::string_view(peer.mesh_ip), std::string_view(peer.hostname)})
    store_text(p, s);
  for (const auto& e : peer.endpoints) {
    store(p, static_cast<std::uint32_t>(e.kind));
    store(p, e.priority);
    store_text(p, e.addr);
  }
  for (const auto& a : peer.allowed_ips) store_text(p, a);
}

std::string_view MapPeer::node_id() const noexcept {
  const std::uint8_t* p = block_.get() + HEADER;
  return read_text(p);
}

std::string_view MapPeer::wg_public_key() const noexcept {
  const std::uint8_t* p = block_.get() + HEADER;
  read_text(p);
  return read_text(p);
}

std::string_view MapPeer::mesh_ip() const noexcept {
  const std::uint8_t* p = block_.get() + HEADER;
  for (int i = 0; i < 2; ++i) read_text(p);
  return read_text(p);
}

std::string_view MapPeer::hostname() const noexcept {
  const std::uint8_t* p = block_.get() + HEADER;
  for (int i = 0; i < 3; ++i) read_text(p);
  return read_text(p);
}

std::size_t MapPeer::endpoint_count() const noexcept { return load(block_.get() + 4); }

const std::uint8_t* MapPeer::endpoints_start() const noexcept {
  const std::uint8_t* p = block_.get() + HEADER;
  for (int i = 0; i < 4; ++i) read_text(p);
  return p;
}

MapPeer::Endpoint MapPeer::read_endpoint(const std::uint8_t*& p) noexcept {
  // The kind was stored through a 32-bit unsigned cast; reading it back through int32 restores
  // negative enum values too.
  Endpoint e{static_cast<v1::EndpointKind>(static_cast<std::int32_t>(load(p))), load(p + 4), {}};
  p += 8;
  e.addr = read_text(p);
  return e;
}

v1::Peer MapPeer::peer() const {
  v1::Peer peer;
  peer.node_id = node_id();
  peer.wg_public_key = wg_public_key();
  peer.mesh_ip = mesh_ip();
  peer.hostname = hostname();
  const std::uint8_t* p = endpoints_start();
  peer.endpoints.reserve(endpoint_count());
  for (std::size_t i = 0, n = endpoint_count(); i < n; ++i) {
    const Endpoint e = read_endpoint(p);
    peer.endpoints.push_back({e.kind, std::string(e.addr), e.priority});
  }
  // Allowed IPs follow the last endpoint, so p reaches their start only after the loop has read
  // every endpoint.
  const std::size_t allowed = load(block_.get() + 8);
  peer.allowed_ips.reserve(allowed);
  for (std::size_t i = 0; i < allowed; ++i) peer.allowed_ips.emplace_back(read_text(p));
  return peer;
}

bool operator==(const MapPeer& a, const MapPeer& b) noexcept {
  // Each block begins with its own total size, so equal sizes let one memcmp compare every field,
  // counts included.
  const std::uint32_t n = load(a.block_.get());
  return n == load(b.block_.get()) && std::memcmp(a.block_.get(), b.block_.get(), n) == 0;
}

void PeerTable::upsert(const v1::Peer& peer) {
  MapPeer stored(peer);
  // Replaced whole, key included: the key views the node id in the block it came with.
  peers_.erase(stored.node_id());
  // The key is taken before the move; moving the unique_ptr leaves the block in place, so the view
  // stays valid inside the table.
  const std::string_view key = stored.node_id();
  peers_.emplace(key, std::move(stored));
}

bool PeerTable::erase(std::string_view node_id) { return peers_.erase(node_id) > 0; }

bool apply_delta(MapState& state, const v1::Delta& delta) {
  if (is_stale(state.version, delta.version)) return true;
  for (const auto& change : delta.changes) {
    switch (change.op) {
      case v1::PeerChangeOp::Upsert:
        // Stored under the peer's own id; the change's node_id is not consulted.
        if (change.peer) state.peers.upsert(*change.peer);
        break;
      case v1::PeerChangeOp::Remove:
        // Removing an id that is not stored is not an error; the result is ignored.
        state.peers.erase(change.node_id);
        break;
      default:
        break;
    }
  }
  // The version advances even when no change had any effect, such as an upsert without a peer or
  // an unknown op.
  state.version = delta.version;
  return false;
}

PeerTable peers_by_node_id(const std::vector<v1::Peer>& peers) {
  PeerTable table;
  table.reserve(peers.size());
  for (const auto& p : peers) table.upsert(p);
  return table;
}

}  // namespace quellmar::agent

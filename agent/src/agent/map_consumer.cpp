#include "agent/map_consumer.h"

#include <variant>

#include "rt/heap.h"
#include "rt/log.h"
#include "wireguard/logging_backend.h"

namespace quellmar::agent {

namespace {

constexpr const char TARGET[] = "quellmar_agent::agent";

// What a change publishes: with the data plane, its configurations, made straight from the map (the
// one copy of the list that it gets); without, the summaries the logging backend writes.
struct Publication {
  std::string self_mesh_ip;
  std::vector<dataplane::PeerSummary> peers;
  std::vector<dataplane::PeerConfig> configs;
};

Publication copy_for_publication(const MapState& state, bool data_plane) {
  Publication p{state.self_mesh_ip, {}, {}};
  if (data_plane) {
    p.configs.reserve(state.peers.size());
    for (const auto& [id, peer] : state.peers) {
      auto c =
          dataplane::peer_config_without_candidates(peer.node_id(), peer.mesh_ip(), peer.wg_public_key());
      if (!c) continue;
      peer.for_each_endpoint(
          [&](const MapPeer::Endpoint& e) { dataplane::add_endpoint(*c, e.kind, e.addr); });
      p.configs.push_back(std::move(*c));
    }
    return p;
  }
  p.peers.reserve(state.peers.size());
  for (const auto& [id, peer] : state.peers) p.peers.push_back(peer_summary(peer));
  return p;
}

// Applies one message under the lock; returns what to publish, or nothing.
std::optional<Publication> apply(MapState& state, v1::ServerToAgent& msg, bool data_plane) {
  if (auto* snapshot = std::get_if<v1::MapSnapshot>(&msg.msg)) {
    state.self_mesh_ip = std::move(snapshot->self_mesh_ip);
    {
      // The decoded records go as soon as the table holds the peers, before the publication is made.
      auto decoded = std::move(snapshot->peers);
      state.peers = peers_by_node_id(decoded);
    }
    state.version = snapshot->version;
    log::info(TARGET, "snapshot applied", {{"version", v1::debug_text(snapshot->version)}});
    return copy_for_publication(state, data_plane);
  }
  if (auto* delta = std::get_if<v1::Delta>(&msg.msg)) {
    if (apply_delta(state, *delta)) {
      log::debug(TARGET, "stale delta ignored");
      return std::nullopt;
    }
    log::info(TARGET, "delta applied", {{"version", v1::debug_text(delta->version)}});
    return copy_for_publication(state, data_plane);
  }
  if (auto* resync = std::get_if<v1::ResyncResponse>(&msg.msg)) {
    for (const auto& d : resync->deltas) apply_delta(state, d);
    return copy_for_publication(state, data_plane);
  }
  return std::nullopt;
}

void publish(Publication p, std::optional<DataPlaneLink>& link) {
  if (!link) {
    wireguard::reconcile_logging(p.self_mesh_ip, p.peers);
    return;
  }
  // Fails only when the data plane has ended; the list is then dropped.
  link->peer_set_tx.send(std::move(p.configs));
}

}  // namespace

dataplane::PeerSummary peer_summary(const MapPeer& peer) {
  dataplane::PeerSummary s{std::string(peer.node_id()),
                           std::string(peer.hostname()),
                           std::string(peer.mesh_ip()),
                           std::string(peer.wg_public_key()),
                           {}};
  s.endpoints.reserve(peer.endpoint_count());
  peer.for_each_endpoint([&](const MapPeer::Endpoint& e) {
    s.endpoints.push_back({e.kind, std::string(e.addr), e.priority});
  });
  return s;
}

boost::asio::awaitable<void> consume_map_stream(std::unique_ptr<ServerMessageSource> stream,
                                                std::shared_ptr<SharedMapState> map,
                                                std::optional<DataPlaneLink> link) {
  for (;;) {
    auto msg = co_await stream->next();
    if (!msg) {
      log::info(TARGET, "mapstream closed");
      co_return;
    }
    std::optional<Publication> p;
    {
      auto lock = co_await map->mutex.lock();
      p = apply(map->state, *msg, link.has_value());
    }
    if (p) {
      publish(std::move(*p), link);
      // What the message and the last lists left freed goes back to the system: their small blocks
      // are spread over the pool threads' heaps, where they would keep their pages. With 100,000
      // peers RSS 164 -> 138 MB; each release took 1.3 to 6 ms there.
      msg.reset();
      rt::release_free_heap();
    }
  }
}

}  // namespace quellmar::agent

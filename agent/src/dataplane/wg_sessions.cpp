#include "dataplane/wg_sessions.h"

#include <algorithm>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dataplane/inbound_source.h"
#include "dataplane/relay_frame.h"
#include "rt/log.h"
#include "rt/udp_endpoint.h"
#include "wg/tunnel.h"

namespace quellmar::dataplane {

namespace asio = boost::asio;

namespace {

constexpr const char TARGET[] = "quellmar_agent::dataplane";
// Output buffer sizes of the engine calls.
constexpr std::size_t DECAPSULATE_BUFFER = 1500;
constexpr std::size_t INITIATION_BUFFER = 1500;
constexpr std::size_t TIMER_BUFFER = 2048;

std::unique_ptr<wg::Tunnel> new_tunnel(DataPlane& dp, const Key32& peer_key) {
  std::uint32_t index = dp.next_index++;
  return std::make_unique<wg::Tunnel>(dp.static_private.bytes(), peer_key, index, dp.handshake_guard);
}

wg::SourceAddress source_of(const SocketAddr& a) {
  if (!a.ip.v6) return wg::SourceAddress::v4(std::span(a.ip.bytes).first<4>(), a.port);
  return wg::SourceAddress::v6(a.ip.bytes, a.port);
}

Bytes copy_of(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

void remove_session(DataPlane& dp, SessionTable::iterator it) {
  for (const auto& c : it->second.candidates)
    if (c.kind == PeerPath::Direct) dp.by_addr.erase(c.addr);
  dp.by_key.erase(it->second.peer_key);
  dp.by_mesh_ip.erase(it->second.mesh_ip);
  dp.sessions.erase(it);
}

asio::awaitable<void> send_one(DataPlane& dp, std::span<const std::uint8_t> data, const SocketAddr& to) {
  auto [ec, n] = co_await dp.socket.async_send_to(asio::buffer(data.data(), data.size()), to_udp_endpoint(to),
                                                  asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)n;
}

// On the arrival path itself: a relay frame goes back to the address it came from, not to the
// configured relay, so a forged frame is answered to its sender and to no one else.
asio::awaitable<void> send_to_source(DataPlane& dp, Key32 peer_key, const PeerPath& arrival,
                                     std::span<const std::uint8_t> datagram) {
  if (arrival.kind == PeerPath::Direct) {
    co_await send_one(dp, datagram, arrival.addr);
  } else {
    auto frame = build_relay_data(dp.static_public, peer_key, datagram);
    co_await send_one(dp, frame, arrival.addr);
  }
  ++dp.encrypted;
}

}  // namespace

bool node_id_less(std::string_view a, std::string_view b) noexcept {
  // std::string_view compares as unsigned bytes (char_traits<char>::compare uses memcmp semantics).
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

asio::awaitable<void> apply_peer_set(DataPlane& dp, std::vector<PeerConfig> peers) {
  std::unordered_set<std::string_view> listed;
  listed.reserve(peers.size());
  for (const auto& p : peers) listed.insert(p.node_id);
  for (auto it = dp.sessions.begin(); it != dp.sessions.end();) {
    auto next = std::next(it);
    if (!listed.contains(it->first)) remove_session(dp, it);
    it = next;
  }

  for (auto& peer : peers) {
    if (peer.node_id == dp.node_id) continue;
    auto it = dp.sessions.find(peer.node_id);
    if (it != dp.sessions.end() && it->second.peer_key != peer.public_key) {
      Session& s = it->second;
      dp.by_key.erase(s.peer_key);
      dp.by_key.insert_or_assign(peer.public_key, peer.node_id);
      s.tunnel = new_tunnel(dp, peer.public_key);
      s.peer_key = peer.public_key;
      s.initiation_sent = false;
      s.handshake_established = false;
      s.active_path.reset();
      log::info(TARGET, "peer key rotated; session recreated", {{"node", peer.node_id}});
    } else if (it == dp.sessions.end()) {
      auto tunnel = new_tunnel(dp, peer.public_key);
      dp.by_key.insert_or_assign(peer.public_key, peer.node_id);
      if (!peer.mesh_ip.empty()) dp.by_mesh_ip.insert_or_assign(peer.mesh_ip, peer.node_id);
      it = dp.sessions.emplace(peer.node_id, Session(std::move(tunnel), peer.public_key, peer.mesh_ip)).first;
    }
    // Set here and cleared by the update below: our handshake is under way and the candidates changed.
    const bool was_initiated = it->second.initiation_sent;
    update_candidates(dp, peer.node_id, std::move(peer.candidates));

    Session& s = dp.sessions.at(peer.node_id);
    if (!node_id_less(dp.node_id, peer.node_id) || s.candidates.empty() || s.initiation_sent) continue;
    // A handshake under way gives no new initiation by itself: start one, so the new candidates hear
    // from us now instead of at the engine's next retry, up to 5 s later.
    auto init = was_initiated ? restart_handshake(*s.tunnel) : initiate_handshake(*s.tunnel);
    if (!init) continue;
    co_await send_to_peer(dp, peer.node_id, *init);
    // The session may not survive the awaited sends only if something else ran, which cannot happen
    // on this task; look it up again all the same.
    if (auto again = dp.sessions.find(peer.node_id); again != dp.sessions.end())
      again->second.initiation_sent = true;
    log::info(TARGET, "sent WireGuard handshake initiation to candidates", {{"node", peer.node_id}});
  }
}

void update_candidates(DataPlane& dp, const std::string& node_id, std::vector<PeerPath> candidates) {
  auto it = dp.sessions.find(node_id);
  if (it == dp.sessions.end()) return;
  Session& s = it->second;
  for (const auto& old : s.candidates) {
    if (old.kind != PeerPath::Direct) continue;
    if (std::find(candidates.begin(), candidates.end(), old) == candidates.end()) dp.by_addr.erase(old.addr);
  }
  for (const auto& c : candidates)
    if (c.kind == PeerPath::Direct) dp.by_addr.insert_or_assign(c.addr, node_id);
  bool differ = s.candidates != candidates;
  if (s.active_path && std::find(candidates.begin(), candidates.end(), *s.active_path) == candidates.end())
    s.active_path.reset();
  s.candidates = std::move(candidates);
  if (differ && !s.handshake_established) s.initiation_sent = false;
}

std::vector<PeerPath> send_targets(const Session& session) {
  if (session.active_path) return {*session.active_path};
  return session.candidates;
}

asio::awaitable<void> send_to_peer(DataPlane& dp, const std::string& node_id,
                                   std::span<const std::uint8_t> datagram) {
  auto it = dp.sessions.find(node_id);
  if (it == dp.sessions.end()) co_return;
  const Key32 peer_key = it->second.peer_key;
  for (const auto& target : send_targets(it->second)) {
    if (target.kind == PeerPath::Direct) {
      co_await send_one(dp, datagram, target.addr);
    } else {
      auto frame = build_relay_data(dp.static_public, peer_key, datagram);
      co_await send_one(dp, frame, dp.relay ? *dp.relay : target.addr);
    }
    ++dp.encrypted;
  }
}

asio::awaitable<void> handle_inbound(DataPlane& dp, const std::string& node_id,
                                     std::span<const std::uint8_t> datagram, PeerPath arrival) {
  auto it = dp.sessions.find(node_id);
  if (it == dp.sessions.end()) co_return;
  auto outputs = decapsulate_all(*it->second.tunnel, datagram, arrival.addr);
  if (outputs.empty()) co_return;
  if (outputs.front().kind == TunnelOutput::ToSource) {
    // Back only where the datagram came from; the peer is not taken to be there.
    co_await send_to_source(dp, it->second.peer_key, arrival, outputs.front().bytes);
    co_return;
  }
  it->second.active_path = arrival;
  for (auto& out : outputs) {
    if (out.kind == TunnelOutput::ToNetwork) {
      co_await send_to_peer(dp, node_id, out.bytes);
      mark_handshake_established(dp, node_id);
      continue;
    }
    ++dp.decrypted;
    mark_handshake_established(dp, node_id);
    if (dp.tun_tx && !inbound_source_allowed(dp, node_id, out.bytes)) continue;  // a source it may not use
    if (dp.tun_tx) {
      dp.tun_tx->try_send(std::move(out.bytes));  // full or closed: dropped
    } else {
      log::debug(TARGET, "decrypted inner IP packet (no tun)",
                 {{"node", node_id}, {"len", out.bytes.size()}});
    }
  }
}

void mark_handshake_established(DataPlane& dp, const std::string& node_id) {
  auto it = dp.sessions.find(node_id);
  if (it == dp.sessions.end() || it->second.handshake_established) return;
  it->second.handshake_established = true;
  ++dp.handshakes_done;
  log::info(TARGET, "WireGuard handshake established",
            {{"node", node_id}, {"remote", debug_text(it->second.active_path)}});
}

std::vector<std::string> session_ids(const DataPlane& dp) {
  std::vector<std::string> ids;
  ids.reserve(dp.sessions.size());
  for (const auto& [id, s] : dp.sessions) ids.push_back(id);
  return ids;
}

TimerOutcome tick_session_timers(wg::Tunnel& tunnel) {
  Bytes buf(TIMER_BUFFER, 0);
  auto r = tunnel.update_timers(buf);
  if (r.kind == wg::TunnResult::Kind::WriteToNetwork) return {TimerOutcome::Transmit, copy_of(r.data)};
  if (r.kind == wg::TunnResult::Kind::Err && r.error == wg::WgError::ConnectionExpired)
    return {TimerOutcome::Expired, {}};
  return {};
}

void recreate_expired_session(DataPlane& dp, const std::string& node_id) {
  auto it = dp.sessions.find(node_id);
  if (it == dp.sessions.end()) return;
  Session& s = it->second;
  s.tunnel = new_tunnel(dp, s.peer_key);
  s.initiation_sent = false;
  s.handshake_established = false;
  s.active_path.reset();
  log::info(TARGET, "WireGuard session expired; recreated", {{"node", node_id}});
}

std::optional<Bytes> initiate_handshake(wg::Tunnel& tunnel) {
  Bytes buf(INITIATION_BUFFER, 0);
  auto r = tunnel.encapsulate({}, buf);
  if (r.kind != wg::TunnResult::Kind::WriteToNetwork) return std::nullopt;
  return copy_of(r.data);
}

std::optional<Bytes> restart_handshake(wg::Tunnel& tunnel) {
  Bytes buf(INITIATION_BUFFER, 0);
  auto r = tunnel.initiate_new_handshake(buf);
  if (r.kind != wg::TunnResult::Kind::WriteToNetwork) return std::nullopt;
  return copy_of(r.data);
}

std::optional<Bytes> encapsulate_packet(wg::Tunnel& tunnel, std::span<const std::uint8_t> packet) {
  // Without a usable session the engine answers a packet with an initiation, larger than a small one.
  Bytes buf(std::max(packet.size() + wg::DATA_OVERHEAD, wg::HANDSHAKE_INITIATION_SIZE), 0);
  auto r = tunnel.encapsulate(packet, buf);
  if (r.kind != wg::TunnResult::Kind::WriteToNetwork) return std::nullopt;
  if (r.data.size() == buf.size()) return buf;  // the usual case: the message fills the buffer exactly
  return copy_of(r.data);
}

std::vector<TunnelOutput> decapsulate_all(wg::Tunnel& tunnel, std::span<const std::uint8_t> datagram,
                                          const SocketAddr& source) {
  std::vector<TunnelOutput> outputs;
  // No WireGuard message is empty, and to the engine an empty datagram asks for held-back packets:
  // a zero-byte datagram from anyone must not release them (and move the peer to its sender).
  if (datagram.empty()) return outputs;
  const wg::SourceAddress from = source_of(source);
  Bytes input = copy_of(datagram);
  for (;;) {
    Bytes buf(DECAPSULATE_BUFFER, 0);
    auto r = tunnel.decapsulate(input, from, buf);
    switch (r.kind) {
      case wg::TunnResult::Kind::WriteCookieReply:
        outputs.push_back({TunnelOutput::ToSource, copy_of(r.data)});
        return outputs;
      case wg::TunnResult::Kind::WriteToNetwork:
        outputs.push_back({TunnelOutput::ToNetwork, copy_of(r.data)});
        input.clear();
        continue;
      case wg::TunnResult::Kind::WriteToTunnelV4:
      case wg::TunnResult::Kind::WriteToTunnelV6:
        outputs.push_back({TunnelOutput::ToTunnel, copy_of(r.data)});
        return outputs;
      default:
        return outputs;
    }
  }
}

}  // namespace quellmar::dataplane

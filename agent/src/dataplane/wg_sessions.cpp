#include "dataplane/wg_sessions.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dataplane/inbound_source.h"
#include "dataplane/pipeline.h"
#include "dataplane/relay_frame.h"
#include "dataplane/step_budget.h"
#include "rt/log.h"
#include "rt/udp_endpoint.h"
#include "wg/tunnel.h"

namespace quellmar::dataplane {

namespace asio = boost::asio;

namespace {

constexpr const char TARGET[] = "quellmar_agent::dataplane";

std::unique_ptr<wg::Tunnel> new_tunnel(DataPlane& dp, const Key32& peer_key) {
  std::uint32_t index = dp.next_index++;
  return std::make_unique<wg::Tunnel>(dp.static_private.bytes(), peer_key, index, dp.handshake_guard,
                                      dp.clock);
}

wg::SourceAddress source_of(const SocketAddr& a) {
  if (!a.ip.v6) return wg::SourceAddress::v4(std::span(a.ip.bytes).first<4>(), a.port);
  return wg::SourceAddress::v6(a.ip.bytes, a.port);
}

Bytes copy_of(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// Without a usable session the engine answers a packet with an initiation, larger than a small one.
std::size_t encapsulated_size(std::span<const std::uint8_t> packet) {
  return std::max(packet.size() + wg::DATA_OVERHEAD, wg::HANDSHAKE_INITIATION_SIZE);
}

void remove_session(DataPlane& dp, SessionTable::iterator it) {
  for (const auto& c : it->second.candidates)
    if (c.kind == PeerPath::Direct) dp.by_addr.erase(c.addr);
  dp.by_key.erase(it->second.peer_key);
  erase_mesh_ip(dp, it->second.mesh_ip);
  count_candidates(dp, it->second.candidates, false);
  dp.sessions.erase(it);
}

void send_one(DataPlane& dp, std::span<const std::uint8_t> data, const SocketAddr& to) {
  dp.outbox.add(data, to_udp_endpoint(to));
}

void send_framed(DataPlane& dp, const Key32& peer_key, std::span<const std::uint8_t> datagram,
                 const SocketAddr& to) {
  auto room = dp.outbox.reserve(RELAY_HEADER_LEN + datagram.size());
  write_relay_header(room.first<RELAY_HEADER_LEN>(), dp.static_public, peer_key);
  if (!datagram.empty()) std::memcpy(room.data() + RELAY_HEADER_LEN, datagram.data(), datagram.size());
  dp.outbox.commit(room.size(), to_udp_endpoint(to));
}

// On the arrival path itself: a relay frame goes back to the address it came from, not to the
// configured relay, so a forged frame is answered to its sender and to no one else.
void send_to_source(DataPlane& dp, const Key32& peer_key, const PeerPath& arrival,
                    std::span<const std::uint8_t> datagram) {
  if (arrival.kind == PeerPath::Direct) {
    send_one(dp, datagram, arrival.addr);
  } else {
    send_framed(dp, peer_key, datagram, arrival.addr);
  }
  ++dp.encrypted;
}

void send_to_session(DataPlane& dp, const Session& s, std::span<const std::uint8_t> datagram) {
  auto send_on = [&](const PeerPath& target) {
    if (target.kind == PeerPath::Direct) {
      send_one(dp, datagram, target.addr);
    } else {
      send_framed(dp, s.peer_key, datagram, dp.relay ? *dp.relay : target.addr);
    }
    ++dp.encrypted;
  };
  if (s.active_path) {
    send_on(*s.active_path);
    return;
  }
  for (const auto& target : s.candidates) send_on(target);
}

// Calls `each(kind, bytes)` for every output of the decapsulation loop, in order; `bytes` lies in
// `buffer` and is valid until the next output.
template <class Each>
void decapsulate_each(wg::Tunnel& tunnel, std::span<const std::uint8_t> datagram, const SocketAddr& source,
                      std::span<std::uint8_t> buffer, Each&& each) {
  // No WireGuard message is empty, and to the engine an empty datagram asks for held-back packets:
  // a zero-byte datagram from anyone must not release them (and move the peer to its sender).
  if (datagram.empty()) return;
  const wg::SourceAddress from = source_of(source);
  // The engine reads the datagram and writes into `buffer` only, so the datagram needs no copy.
  std::span<const std::uint8_t> input = datagram;
  for (;;) {
    auto r = tunnel.decapsulate(input, from, buffer.first(DECAPSULATE_BUFFER));
    switch (r.kind) {
      case wg::TunnResult::Kind::WriteCookieReply:
        each(TunnelOutput::ToSource, std::span<const std::uint8_t>(r.data));
        return;
      case wg::TunnResult::Kind::WriteToNetwork:
        each(TunnelOutput::ToNetwork, std::span<const std::uint8_t>(r.data));
        input = {};
        continue;
      case wg::TunnResult::Kind::WriteToTunnelV4:
      case wg::TunnResult::Kind::WriteToTunnelV6:
        each(TunnelOutput::ToTunnel, std::span<const std::uint8_t>(r.data));
        return;
      default:
        return;
    }
  }
}

// The tie-break's first initiation for a session that calls for one: sent now, or deferred to the
// workers and sent (and logged) when they have computed it.
void send_first_initiation(DataPlane& dp, SessionEntry& e, bool restart) {
  Session& s = e.second;
  // A handshake under way gives no new initiation by itself: start one, so the new candidates hear
  // from us now instead of at the engine's next retry, up to 5 s later.
  if (wg::InitiationWork* work = handshake_slot(dp)) {
    std::array<std::uint8_t, wg::HANDSHAKE_INITIATION_SIZE> out;
    bool deferred = false;
    const auto r = s.tunnel->initiate_deferred(out, *work, restart, deferred);
    if (deferred) {
      commit_handshake(dp, e.first, true);
    } else if (r.kind == wg::TunnResult::Kind::WriteToNetwork) {
      send_to_session(dp, s, r.data);
      note_first_initiation_sent(e.first, s);
    }
    note_timers(dp, e);
    return;
  }
  auto init = restart ? restart_handshake(*s.tunnel) : initiate_handshake(*s.tunnel);
  note_timers(dp, e);
  if (!init) return;
  send_to_session(dp, s, *init);
  note_first_initiation_sent(e.first, s);
}

}  // namespace

void note_first_initiation_sent(const std::string& node_id, Session& s) {
  s.initiation_sent = true;
  log::info(TARGET, "sent WireGuard handshake initiation to candidates", {{"node", node_id}});
}

void note_timers(DataPlane& dp, SessionEntry& e) {
  if (!e.second.tunnel) return;
  const auto deadline = e.second.tunnel->next_timer_deadline();
  if (deadline < e.second.timer_due) dp.due_timers.schedule(e, deadline);
}

bool node_id_less(std::string_view a, std::string_view b) noexcept {
  // std::string_view compares as unsigned bytes (char_traits<char>::compare uses memcmp semantics).
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

void apply_peer_set(DataPlane& dp, std::vector<PeerConfig> peers) {
  // Sessions may go: none may have datagrams in flight. Initiations in flight may stay: they name
  // their session by id and their tunnel by the deferral, so one for a session that goes or is made
  // anew is dropped, and one whose candidates change goes to the new ones.
  drain_openings(dp);
  // A new list decides afresh which sessions call for a first initiation. One that was left due with
  // its handshake under way still needs it restarted: the engine gives no initiation by itself then.
  std::unordered_set<std::string> restarts;
  for (auto& due : dp.initiations_due)
    if (due.restart) restarts.insert(std::move(due.node_id));
  dp.initiations_due.clear();
  const StepBudget budget(dp.step_budget);
  bool step_full = false;  // the rest of the first initiations wait for later steps
  // The sessions of peers no longer listed go first. Marked in the sessions themselves: a set of the
  // listed ids would cost an allocation per peer at every list.
  for (const auto& p : peers) {
    if (auto it = dp.sessions.find(p.node_id); it != dp.sessions.end()) it->second.listed = true;
  }
  bool removed = false;
  for (auto it = dp.sessions.begin(); it != dp.sessions.end();) {
    auto next = std::next(it);
    if (!std::exchange(it->second.listed, false)) {
      remove_session(dp, it);
      removed = true;
    }
    it = next;
  }
  if (removed) dp.due_timers.rebuild(dp.sessions);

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
      if (!peer.mesh_ip.empty()) insert_mesh_ip(dp, peer.mesh_ip, peer.node_id);
      it = dp.sessions.emplace(peer.node_id, Session(std::move(tunnel), peer.public_key, peer.mesh_ip)).first;
    }
    // Set here and cleared by the update below: our handshake is under way and the candidates changed.
    const bool was_initiated = it->second.initiation_sent || restarts.contains(peer.node_id);
    update_candidates(dp, peer.node_id, peer.candidates);

    Session& s = it->second;
    if (!node_id_less(dp.node_id, peer.node_id) || s.candidates.empty() || s.initiation_sent) continue;
    if (step_full) {
      dp.initiations_due.push_back({peer.node_id, was_initiated});
      continue;
    }
    send_first_initiation(dp, *it, was_initiated);
    step_full = budget.spent() || handshakes_full(dp);
  }
}

void send_due_initiations(DataPlane& dp) {
  const StepBudget budget(dp.step_budget);
  while (!dp.initiations_due.empty()) {
    auto due = std::move(dp.initiations_due.front());
    dp.initiations_due.pop_front();
    auto it = dp.sessions.find(due.node_id);
    if (it != dp.sessions.end()) {
      Session& s = it->second;
      if (node_id_less(dp.node_id, due.node_id) && !s.candidates.empty() && !s.initiation_sent)
        send_first_initiation(dp, *it, due.restart);
    }
    if (budget.spent() || handshakes_full(dp)) return;
  }
}

void update_candidates(DataPlane& dp, const std::string& node_id, const std::vector<PeerPath>& candidates) {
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
  // Copied, and only when changed: the session's list stays where the data plane's own memory is,
  // not among the publications of the map consumer that come and go.
  if (differ) {
    count_candidates(dp, s.candidates, false);
    count_candidates(dp, candidates, true);
    s.candidates = candidates;
  }
  if (differ && !s.handshake_established) s.initiation_sent = false;
}

std::vector<PeerPath> send_targets(const Session& session) {
  if (session.active_path) return {*session.active_path};
  return session.candidates;
}

void send_to_peer(DataPlane& dp, const std::string& node_id, std::span<const std::uint8_t> datagram) {
  auto it = dp.sessions.find(node_id);
  if (it == dp.sessions.end()) return;
  send_to_session(dp, it->second, datagram);
}

void encapsulate_and_send(DataPlane& dp, SessionEntry& e, std::span<const std::uint8_t> packet) {
  Session& s = e.second;
  if (!s.active_path) {
    drain_openings(dp);
    auto datagram = encapsulate_packet_into(*s.tunnel, packet, dp.scratch);
    note_timers(dp, e);
    if (datagram) send_to_session(dp, s, *datagram);
    return;
  }
  const PeerPath& target = *s.active_path;
  const bool framed = target.kind == PeerPath::Relay;
  const std::size_t header = framed ? RELAY_HEADER_LEN : 0;
  auto room = dp.outbox.reserve(header + encapsulated_size(packet));
  if (framed) write_relay_header(room.first<RELAY_HEADER_LEN>(), dp.static_public, s.peer_key);
  const SocketAddr& to = framed && dp.relay ? *dp.relay : target.addr;
  auto message = room.subspan(header);
  if (dp.pipeline) {
    if (!packet.empty()) std::memcpy(message.data() + 16, packet.data(), packet.size());
    if (seal_later(dp, s, message, packet.size(), header + packet.size() + wg::DATA_OVERHEAD,
                   to_udp_endpoint(to))) {
      note_timers(dp, e);
      ++dp.encrypted;
      return;
    }
    drain_openings(dp);
  }
  auto datagram = encapsulate_packet_into(*s.tunnel, packet, message);
  note_timers(dp, e);
  if (!datagram) return;
  dp.outbox.commit(header + datagram->size(), to_udp_endpoint(to));
  ++dp.encrypted;
}

void handle_inbound(DataPlane& dp, const std::string& node_id, std::span<const std::uint8_t> datagram,
                    const PeerPath& arrival) {
  auto it = dp.sessions.find(node_id);
  if (it == dp.sessions.end()) return;
  handle_inbound(dp, *it, datagram, arrival);
}

void handle_inbound(DataPlane& dp, SessionTable::value_type& entry, std::span<const std::uint8_t> datagram,
                    const PeerPath& arrival) {
  if (dp.pipeline) {
    if (open_later(dp, entry, datagram, arrival)) return;
    drain_openings(dp);
  }
  const std::string& node_id = entry.first;
  Session& s = entry.second;
  bool first = true;
  bool cookie_only = false;
  // A decrypted packet lands where the TUN writer takes it from; everything else is copied out of
  // the buffer before the next output.
  const auto room = tun_room(dp);
  const std::span<std::uint8_t> buffer = room.empty() ? std::span<std::uint8_t>(dp.scratch) : room;
  decapsulate_each(*s.tunnel, datagram, arrival.addr, buffer, [&](TunnelOutput::Kind kind, auto bytes) {
    if (std::exchange(first, false)) {
      if (kind == TunnelOutput::ToSource) {
        // Back only where the datagram came from; the peer is not taken to be there.
        send_to_source(dp, s.peer_key, arrival, bytes);
        cookie_only = true;
        return;
      }
      s.active_path = arrival;
    }
    if (cookie_only) return;
    if (kind == TunnelOutput::ToNetwork) {
      send_to_session(dp, s, bytes);
      if (!s.handshake_established) mark_handshake_established(dp, node_id);
      return;
    }
    if (kind != TunnelOutput::ToTunnel) return;
    ++dp.decrypted;
    if (!s.handshake_established) mark_handshake_established(dp, node_id);
    if (dp.tun_tx && !inbound_source_allowed(dp, node_id, bytes)) return;  // a source it may not use
    if (dp.tun_tx) {
      // Decrypted in place in the TUN burst; without room there (every burst out) it is dropped, as
      // by a full channel.
      if (!room.empty() && bytes.data() == room.data()) dp.tun_out->commit(bytes.size());
    } else {
      log::debug(TARGET, "decrypted inner IP packet (no tun)", {{"node", node_id}, {"len", bytes.size()}});
    }
  });
  note_timers(dp, entry);
}

void encapsulate_segments(DataPlane& dp, SessionEntry& e, std::span<const std::uint8_t> packet,
                          const PacketOffload& offload) {
  Session& s = e.second;
  auto cut = offload.udp ? udp4_segment : tcp4_segment;
  if (!s.active_path) {
    drain_openings(dp);
    for (std::size_t i = 0;; ++i) {
      const std::size_t n = cut(packet, offload.segment_size, i, dp.segment);
      if (n == 0) return;
      encapsulate_and_send(dp, e, std::span<const std::uint8_t>(dp.segment).first(n));
    }
  }
  const PeerPath& target = *s.active_path;
  const bool framed = target.kind == PeerPath::Relay;
  const std::size_t header = framed ? RELAY_HEADER_LEN : 0;
  const auto to = to_udp_endpoint(framed && dp.relay ? *dp.relay : target.addr);
  // The largest packet a segment can be: IPv4 and transport headers with options, and the payload.
  const std::size_t largest = std::min<std::size_t>(120 + offload.segment_size, 0xffff);
  if (dp.pipeline) {
    // Each segment's datagram in the outbox, its place left for a worker to cut it into and seal.
    for (std::size_t i = 0;; ++i) {
      const std::size_t n = segment_length(packet, offload.segment_size, i, offload.udp);
      if (n == 0) break;
      auto room = dp.outbox.reserve(header + std::max(n + wg::DATA_OVERHEAD, wg::HANDSHAKE_INITIATION_SIZE));
      if (framed) write_relay_header(room.first<RELAY_HEADER_LEN>(), dp.static_public, s.peer_key);
      auto message = room.subspan(header);
      if (seal_later(dp, s, message, n, header + n + wg::DATA_OVERHEAD, to,
                     SegmentOf{packet, offload.segment_size, i, offload.udp})) {
        ++dp.encrypted;
        continue;
      }
      drain_openings(dp);
      cut(packet, offload.segment_size, i, message.subspan(16, n));
      auto datagram = encapsulate_packet_into(*s.tunnel, message.subspan(16, n), message);
      if (!datagram) continue;
      dp.outbox.commit(header + datagram->size(), to);
      ++dp.encrypted;
    }
    note_timers(dp, e);
    return;
  }
  for (std::size_t i = 0;; ++i) {
    auto room =
        dp.outbox.reserve(header + std::max(largest + wg::DATA_OVERHEAD, wg::HANDSHAKE_INITIATION_SIZE));
    auto message = room.subspan(header);
    // The segment where the engine puts the plaintext of its message, so it is encrypted in place.
    const std::size_t n = cut(packet, offload.segment_size, i, message.subspan(16, largest));
    if (n == 0) {
      note_timers(dp, e);
      return;
    }
    auto datagram = encapsulate_packet_into(*s.tunnel, message.subspan(16, n), message);
    if (!datagram) continue;
    if (framed) write_relay_header(room.first<RELAY_HEADER_LEN>(), dp.static_public, s.peer_key);
    dp.outbox.commit(header + datagram->size(), to);
    ++dp.encrypted;
  }
}

std::span<std::uint8_t> tun_room(DataPlane& dp) {
  if (!dp.tun_pool) return {};
  if (dp.tun_out) {
    auto room = dp.tun_out->room(TUN_PACKET_ROOM);
    if (!room.empty()) return room;
    hand_over_tun(dp);
  }
  dp.tun_out = dp.tun_pool->take();
  if (!dp.tun_out) return {};
  return dp.tun_out->room(TUN_PACKET_ROOM);
}

void hand_over_tun(DataPlane& dp) {
  if (!dp.tun_out || dp.tun_out->empty() || !dp.tun_tx) return;
  send_tun_burst(dp, std::move(dp.tun_out));
  dp.tun_out.reset();
}

void send_tun_burst(DataPlane& dp, rt::BurstHandle burst) {
  if (!dp.tun_tx || !burst || burst->empty()) return;
  dp.tun_tx->try_send(std::move(burst));  // full or closed: dropped, back to the pool
  dp.tun_unflushed = dp.tun_handed_in_turn = true;
}

void flush_tun(DataPlane& dp) {
  if (!dp.tun_unflushed || !dp.tun_tx) return;
  // The channel has room for an empty burst behind every burst; closed, nobody needs telling.
  if (dp.tun_tx->try_send(rt::BurstHandle{}) != rt::TrySend::Full) dp.tun_unflushed = false;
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

void run_session_timers(DataPlane& dp, SessionEntry& e) {
  // With workers, a retry's initiation goes to them; a keepalive or an expiry is handled here.
  wg::InitiationWork* work = handshake_slot(dp);
  const auto out = std::span(dp.scratch).first(TIMER_BUFFER);
  bool deferred = false;
  const auto r =
      work ? e.second.tunnel->update_timers(out, *work, deferred) : e.second.tunnel->update_timers(out);
  if (deferred) {
    commit_handshake(dp, e.first, false);
  } else if (r.kind == wg::TunnResult::Kind::WriteToNetwork) {
    send_to_session(dp, e.second, r.data);
  } else if (r.kind == wg::TunnResult::Kind::Err && r.error == wg::WgError::ConnectionExpired) {
    recreate_expired_session(dp, e.first);
  }
  note_timers(dp, e);
}

void recreate_expired_session(DataPlane& dp, const std::string& node_id) {
  drain_openings(dp);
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
  Bytes buf(encapsulated_size(packet), 0);
  auto r = encapsulate_packet_into(tunnel, packet, buf);
  if (!r) return std::nullopt;
  buf.resize(r->size());  // the message starts the buffer
  return buf;
}

std::optional<std::span<const std::uint8_t>> encapsulate_packet_into(wg::Tunnel& tunnel,
                                                                     std::span<const std::uint8_t> packet,
                                                                     std::span<std::uint8_t> buffer) {
  const std::size_t need = encapsulated_size(packet);
  if (buffer.size() < need) return std::nullopt;
  auto r = tunnel.encapsulate(packet, buffer.first(need));
  if (r.kind != wg::TunnResult::Kind::WriteToNetwork) return std::nullopt;
  return std::span<const std::uint8_t>(r.data);
}

std::vector<TunnelOutput> decapsulate_all(wg::Tunnel& tunnel, std::span<const std::uint8_t> datagram,
                                          const SocketAddr& source) {
  std::vector<TunnelOutput> outputs;
  Bytes buf(DECAPSULATE_BUFFER, 0);
  decapsulate_each(tunnel, datagram, source, buf, [&](TunnelOutput::Kind kind, auto bytes) {
    outputs.push_back({kind, copy_of(bytes)});
  });
  return outputs;
}

namespace {

// False when the task is stopping before everything went.
asio::awaitable<bool> send_all(DataPlane& dp, rt::UdpSendBatch& batch) {
  while (batch.flush(dp.socket.native_handle()) == rt::UdpSendBatch::Flush::WouldBlock) {
    auto [ec] =
        co_await dp.socket.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return false;
  }
  co_return true;
}

}  // namespace

asio::awaitable<void> flush_outbox(DataPlane& dp) {
  if (dp.pipeline) {
    // The send stage sends the sealing batches; the outbox goes only when none is left with it.
    if (!recycle_sent(dp)) co_return;
    seal_outbox_here(dp);
  }
  co_await send_all(dp, dp.outbox);
}

bool outbox_sendable(DataPlane& dp) noexcept { return !dp.outbox.empty() && recycle_sent(dp); }

}  // namespace quellmar::dataplane

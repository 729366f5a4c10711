/*
 * Builds the data plane's records and keeps its lookup tables in step. The special members of
 * Session and DataPlane are defaulted here, where wg::Tunnel and Pipeline are complete types,
 * because records.h only forward-declares them. The channel and pool factories size the TUN path
 * from the constants of records.h and pipeline.h. insert_mesh_ip, erase_mesh_ip and
 * count_candidates are the only writers shown for by_mesh_ip, exit_entry and candidate_ipv4, so
 * callers must route every session change through them.
 */
#include "dataplane/records.h"

#include "dataplane/ipv4_text.h"
#include "dataplane/pipeline.h"

#include "wg/handshake_guard.h"
#include "wg/tunnel.h"

namespace quellmar::dataplane {

// Out of line because std::unique_ptr<wg::Tunnel> needs the complete type, from tunnel.h, to
// destroy or move-assign its pointee.
Session::Session() = default;
Session::Session(std::unique_ptr<wg::Tunnel> t, const Key32& key, std::string mesh)
    : tunnel(std::move(t)), peer_key(key), mesh_ip(std::move(mesh)) {}
Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

std::pair<PeerSetSender, PeerSetReceiver> make_peer_set_channel(boost::asio::any_io_executor ex) {
  return rt::make_watch<PeerSet>(std::move(ex), PeerSet{});
}

std::pair<CommandSender, CommandReceiver> make_command_channel(boost::asio::any_io_executor ex) {
  return rt::make_queue<DataPlaneCommand>(std::move(ex), COMMAND_CHANNEL_CAPACITY);
}

// With TUN_BURSTS = 256 / 64 = 4 and PIPELINE_BURSTS = 4 + 2 = 6, the queue holds 2 * (4 + 6) = 20
// handles.
std::pair<TunSender, TunReceiver> make_tun_channel(boost::asio::any_io_executor ex) {
  // Room for every burst the pool gives out, with a pipeline too, and an empty one behind each: the
  // pool's limit is the bound.
  return rt::make_queue<rt::BurstHandle>(std::move(ex), 2 * (TUN_BURSTS + PIPELINE_BURSTS));
}

std::shared_ptr<rt::BurstPool> make_tun_pool(std::size_t in_flight) {
  // Each burst has room for 64 packets of 1500 bytes, 96,000 bytes; with the default `in_flight`
  // of 0, both counts are 4.
  return rt::BurstPool::make(TUN_BURST_PACKETS * TUN_PACKET_ROOM, TUN_BURST_PACKETS, TUN_BURSTS + in_flight,
                             TUN_BURSTS + in_flight);
}

// Members are initialised in declaration order, so `handshake_guard` can read `static_private` and
// `tun_pool` can test `tun_tx` only while they stay declared after them. Without `tun_tx`, there
// is no pool.
DataPlane::DataPlane(boost::asio::ip::udp::socket s, DataPlaneInit init)
    : socket(std::move(s)),
      node_id(std::move(init.node_id)),
      relay_payload(std::move(init.relay_payload)),
      exit_node(std::move(init.exit_node)),
      relay(init.relay),
      static_private(std::move(init.static_private)),
      static_public(init.static_public),
      // From the private key itself, so the guard always matches the tunnels made with it.
      handshake_guard(
          std::make_shared<wg::HandshakeGuard>(wg::public_key_from_private(static_private.bytes()))),
      tun_tx(std::move(init.tun_tx)),
      tun_pool(tun_tx ? make_tun_pool() : nullptr),
      clock(std::move(init.clock)),
      scratch(2048, 0),
      segment(1500, 0) {
  if (exit_node) exit_node_addr = canonical_ipv4(*exit_node);
}

void insert_mesh_ip(DataPlane& dp, const std::string& mesh_ip, const std::string& node_id) {
  // A non-canonical text gets no by_mesh_ip entry, yet exit_entry is still matched by exact text.
  if (auto addr = canonical_ipv4(mesh_ip)) dp.by_mesh_ip.insert_or_assign(*addr, node_id);
  if (dp.exit_node && mesh_ip == *dp.exit_node) dp.exit_entry = node_id;
}

void erase_mesh_ip(DataPlane& dp, const std::string& mesh_ip) {
  if (auto addr = canonical_ipv4(mesh_ip)) dp.by_mesh_ip.erase(*addr);
  if (dp.exit_node && mesh_ip == *dp.exit_node) dp.exit_entry.reset();
}

void count_candidates(DataPlane& dp, const std::vector<PeerPath>& candidates, bool in) {
  for (const auto& c : candidates) {
    if (c.addr.ip.v6) continue;
    const std::uint32_t addr = ipv4_bits(std::span(c.addr.ip.bytes).first<4>());
    if (in) {
      ++dp.candidate_ipv4[addr];
    } else if (auto it = dp.candidate_ipv4.find(addr); it != dp.candidate_ipv4.end() && --it->second == 0) {
      dp.candidate_ipv4.erase(it);
    }
  }
}

DataPlane::DataPlane(DataPlane&&) noexcept = default;
DataPlane& DataPlane::operator=(DataPlane&&) noexcept = default;
DataPlane::~DataPlane() = default;

}  // namespace quellmar::dataplane

// The data plane's state and the messages that reach it. The data-plane task owns a `DataPlane`
// alone for its whole life; other tasks reach it only through the three channels declared here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "dataplane/key32.h"
#include "dataplane/keyed_hash.h"
#include "dataplane/peer_config.h"
#include "dataplane/secret_key.h"
#include "dataplane/segmentation.h"
#include "rt/channels.h"
#include "rt/net_addr.h"
#include "rt/packet_burst.h"
#include "rt/udp_batch.h"

namespace quellmar::wg {
class Tunnel;
class HandshakeGuard;
}  // namespace quellmar::wg

namespace quellmar::dataplane {

// One WireGuard session per peer.
struct Session {
  Session();
  Session(std::unique_ptr<wg::Tunnel> tunnel, const Key32& peer_key, std::string mesh_ip);
  ~Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;

  std::unique_ptr<wg::Tunnel> tunnel;
  Key32 peer_key{};     // the key `tunnel` was made with
  std::string mesh_ip;  // as given at creation; never changed
  std::vector<PeerPath> candidates;
  std::optional<PeerPath> active_path;  // when present, the only send target
  bool initiation_sent = false;
  bool handshake_established = false;  // set once per tunnel
  bool listed = false;                 // apply_peer_set's mark while it sweeps; false between steps
};

struct DataPlaneStats {
  std::uint64_t decrypted = 0;
  std::uint64_t encrypted = 0;
  std::uint64_t handshakes_done = 0;
  std::uint64_t dropped = 0;
  friend bool operator==(const DataPlaneStats&, const DataPlaneStats&) = default;
};

struct DataPlaneCommand {
  // IP packets read from the adapter, each with what the adapter left to do: cut into segments,
  // finish the checksum (segmentation.h). Each is handled as it would be alone, in order.
  struct Packet {
    rt::BurstHandle burst;
  };
  // The task answers with its counters and ends.
  struct Shutdown {
    rt::OneshotSender<DataPlaneStats> reply;
  };
  std::variant<Packet, Shutdown> value;
};

inline constexpr std::size_t COMMAND_CHANNEL_CAPACITY = 16;
// Decrypted packets on their way to the adapter: at most TUN_CHANNEL_CAPACITY of them wait, in
// bursts of up to TUN_BURST_PACKETS, each burst handed over whole. The bound is the data plane's pool
// of bursts: when every burst is out, a packet that finds no room is dropped, as when a queue of
// packets is full.
inline constexpr std::size_t TUN_CHANNEL_CAPACITY = 256;
inline constexpr std::size_t TUN_BURST_PACKETS = 64;
inline constexpr std::size_t TUN_BURSTS = TUN_CHANNEL_CAPACITY / TUN_BURST_PACKETS;
// Each decrypted packet gets room for the largest the engine gives.
inline constexpr std::size_t TUN_PACKET_ROOM = 1500;

using PeerSet = std::vector<PeerConfig>;
using PeerSetSender = rt::WatchSender<PeerSet>;
using PeerSetReceiver = rt::WatchReceiver<PeerSet>;
using CommandSender = rt::QueueSender<DataPlaneCommand>;
using CommandReceiver = rt::QueueReceiver<DataPlaneCommand>;
using TunSender = rt::QueueSender<rt::BurstHandle>;
using TunReceiver = rt::QueueReceiver<rt::BurstHandle>;
// Bursts for the TUN channel, TUN_BURSTS of them at most.
std::shared_ptr<rt::BurstPool> make_tun_pool();

// Holds an empty list that counts as already taken: the receiver first sees a change when the map
// consumer publishes.
std::pair<PeerSetSender, PeerSetReceiver> make_peer_set_channel(boost::asio::any_io_executor ex);
std::pair<CommandSender, CommandReceiver> make_command_channel(boost::asio::any_io_executor ex);
std::pair<TunSender, TunReceiver> make_tun_channel(boost::asio::any_io_executor ex);

using SessionTable = std::unordered_map<std::string, Session, KeyedHasher>;
using AddrTable = std::unordered_map<SocketAddr, std::string, KeyedHasher>;
using KeyTable = std::unordered_map<Key32, std::string, KeyedHasher>;
using MeshIpTable = std::unordered_map<std::string, std::string, KeyedHasher>;

struct DataPlaneInit {
  std::string node_id;
  std::vector<std::uint8_t> relay_payload;
  std::optional<std::string> exit_node;
  std::optional<SocketAddr> relay;
  SecretKey32 static_private;
  Key32 static_public{};
  std::optional<TunSender> tun_tx;
};

// The whole state of the data plane. Nothing here is locked: one task owns it.
struct DataPlane {
  // Tables empty (each with fresh hash keys), counters and `next_index` 0.
  DataPlane(boost::asio::ip::udp::socket socket, DataPlaneInit init);
  DataPlane(DataPlane&&) noexcept;
  DataPlane& operator=(DataPlane&&) noexcept;
  ~DataPlane();

  DataPlaneStats stats() const noexcept { return {decrypted, encrypted, handshakes_done, dropped}; }

  boost::asio::ip::udp::socket socket;
  std::string node_id;
  std::vector<std::uint8_t> relay_payload;
  std::optional<std::string> exit_node;
  std::optional<SocketAddr> relay;

  SessionTable sessions;  // by node id
  AddrTable by_addr;      // direct candidate addresses
  KeyTable by_key;        // static public keys
  MeshIpTable by_mesh_ip;

  SecretKey32 static_private;
  Key32 static_public{};
  // Shared by every tunnel of this data plane, for the process's life: the under-load state and its
  // cookies, and the newest initiation accepted from each peer key, which must outlive the tunnels.
  std::shared_ptr<wg::HandshakeGuard> handshake_guard;

  std::uint64_t decrypted = 0;
  std::uint64_t encrypted = 0;
  std::uint64_t handshakes_done = 0;
  std::uint64_t dropped = 0;

  std::optional<TunSender> tun_tx;
  // With tun_tx: the burst that decrypted packets go into, handed over whole (hand_over_tun).
  std::shared_ptr<rt::BurstPool> tun_pool;
  rt::BurstHandle tun_out;
  std::uint32_t next_index = 0;

  // First initiations that the last peer set called for beyond the number one step sends, in list
  // order; `restart` when the tunnel's own handshake was already under way.
  struct DueInitiation {
    std::string node_id;
    bool restart = false;
  };
  std::deque<DueInitiation> initiations_due;

  // The datagrams the current step sends, in order; the task sends them before its next event.
  rt::UdpSendBatch outbox;
  // Output buffer of the engine calls: every result is copied out (into the outbox or a packet of
  // its own) before the next call.
  std::vector<std::uint8_t> scratch;
  // One segment of a packet that the adapter left to be cut (segmentation.h).
  std::vector<std::uint8_t> segment;
};

}  // namespace quellmar::dataplane

// The data plane's state and the messages that reach it. The data-plane task owns a `DataPlane`
// alone for its whole life; other tasks reach it only through the three channels declared here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "dataplane/due_timers.h"
#include "dataplane/key32.h"
#include "dataplane/keyed_hash.h"
#include "dataplane/peer_config.h"
#include "dataplane/secret_key.h"
#include "dataplane/segmentation.h"
#include "dataplane/step_budget.h"
#include "rt/channels.h"
#include "rt/net_addr.h"
#include "rt/packet_burst.h"
#include "rt/udp_batch.h"

namespace quellmar::wg {
class Tunnel;
class HandshakeGuard;
}  // namespace quellmar::wg

namespace quellmar::dataplane {

struct Pipeline;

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
  // The time it is queued at in `due_timers`, no later than its tunnel's timer deadline.
  std::chrono::steady_clock::time_point timer_due = DueTimers::NOT_QUEUED;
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
// of bursts: when every burst is out, the task's loop leaves datagrams in the socket until the writer
// gives one back. Between bursts, an empty burst tells the writer that nothing more comes for now
// (flush_tun).
inline constexpr std::size_t TUN_CHANNEL_CAPACITY = 256;
inline constexpr std::size_t TUN_BURST_PACKETS = 64;
inline constexpr std::size_t TUN_BURSTS = TUN_CHANNEL_CAPACITY / TUN_BURST_PACKETS;
// Each decrypted packet gets room for the largest the engine gives.
inline constexpr std::size_t TUN_PACKET_ROOM = 1500;

// The task's receive buffer per datagram, and the datagrams taken from the socket per system call
// without receive offload (with it, up to eight trains of datagrams). They wait in the process
// instead of the socket, each still one event of the loop.
inline constexpr std::size_t RECEIVE_BUFFER = 2048;
inline constexpr std::size_t RECEIVE_BATCH = 64;

using PeerSet = std::vector<PeerConfig>;
using PeerSetSender = rt::WatchSender<PeerSet>;
using PeerSetReceiver = rt::WatchReceiver<PeerSet>;
using CommandSender = rt::QueueSender<DataPlaneCommand>;
using CommandReceiver = rt::QueueReceiver<DataPlaneCommand>;
using TunSender = rt::QueueSender<rt::BurstHandle>;
using TunReceiver = rt::QueueReceiver<rt::BurstHandle>;
// Bursts for the TUN channel, TUN_BURSTS of them at most, and `in_flight` more for the packets being
// decrypted on worker threads.
std::shared_ptr<rt::BurstPool> make_tun_pool(std::size_t in_flight = 0);

// Holds an empty list that counts as already taken: the receiver first sees a change when the map
// consumer publishes.
std::pair<PeerSetSender, PeerSetReceiver> make_peer_set_channel(boost::asio::any_io_executor ex);
std::pair<CommandSender, CommandReceiver> make_command_channel(boost::asio::any_io_executor ex);
std::pair<TunSender, TunReceiver> make_tun_channel(boost::asio::any_io_executor ex);

using SessionTable = std::unordered_map<std::string, Session, KeyedHasher>;
using AddrTable = std::unordered_map<SocketAddr, std::string, KeyedHasher>;
using KeyTable = std::unordered_map<Key32, std::string, KeyedHasher>;
// Keyed by the IPv4 address (ipv4_bits) of a mesh address whose text is canonical: only such a text
// can equal the text of a packet's address.
using MeshIpTable = std::unordered_map<std::uint32_t, std::string, KeyedHasher>;
// IPv4 address (ipv4_bits) to how many candidates of the sessions, of either kind, have it.
using CandidateAddrCounts = std::unordered_map<std::uint32_t, std::uint32_t, KeyedHasher>;

struct DataPlaneInit {
  std::string node_id;
  std::vector<std::uint8_t> relay_payload;
  std::optional<std::string> exit_node;
  std::optional<SocketAddr> relay;
  SecretKey32 static_private;
  Key32 static_public{};
  std::optional<TunSender> tun_tx;
  // The tunnels' time and the timer passes'; tests give their own. Empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

struct DataPlane;
// by_mesh_ip and exit_entry together, by a session's mesh address text: an entry written (replacing
// one of the same text) or erased, as a table of texts would have it.
void insert_mesh_ip(DataPlane& dp, const std::string& mesh_ip, const std::string& node_id);
void erase_mesh_ip(DataPlane& dp, const std::string& mesh_ip);
// A session's candidates counted into candidate_ipv4 (`in`) or out of it; IPv6 ones are not counted.
void count_candidates(DataPlane& dp, const std::vector<PeerPath>& candidates, bool in);

// The whole state of the data plane. Nothing here is locked: one task owns it.
struct DataPlane {
  // Tables empty (each with fresh hash keys), counters and `next_index` 0.
  DataPlane(boost::asio::ip::udp::socket socket, DataPlaneInit init);
  DataPlane(DataPlane&&) noexcept;
  DataPlane& operator=(DataPlane&&) noexcept;
  ~DataPlane();

  DataPlaneStats stats() const noexcept { return {decrypted, encrypted, handshakes_done, dropped}; }
  std::chrono::steady_clock::time_point now() const {
    return clock ? clock() : std::chrono::steady_clock::now();
  }

  boost::asio::ip::udp::socket socket;
  std::string node_id;
  std::vector<std::uint8_t> relay_payload;
  std::optional<std::string> exit_node;
  std::optional<SocketAddr> relay;

  SessionTable sessions;  // by node id
  AddrTable by_addr;      // direct candidate addresses
  KeyTable by_key;        // static public keys
  MeshIpTable by_mesh_ip;
  // What a table of mesh address texts would hold for the `exit_node` text, of any form: the exit
  // peer's entry. Written and erased with by_mesh_ip (insert_mesh_ip, erase_mesh_ip).
  std::optional<std::string> exit_entry;
  // The address of `exit_node` when its text is canonical, else none.
  std::optional<std::uint32_t> exit_node_addr;
  // Kept in step with every session's candidates (count_candidates).
  CandidateAddrCounts candidate_ipv4;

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
  // Bursts went to the writer since it was last told that nothing more comes for now; and since the
  // last turn of the loop.
  bool tun_unflushed = false;
  bool tun_handed_in_turn = false;
  std::uint32_t next_index = 0;
  std::function<std::chrono::steady_clock::time_point()> clock;  // see DataPlaneInit
  // With the task's own clock (bind_data_plane): the time of the loop's current pass, which `clock`
  // gives. A tunnel reads its clock several times per packet, and the system's clock was 2-4% of the
  // packet thread in a 1-stream transfer; a pass lasts microseconds, at most a step of 100 us.
  std::shared_ptr<std::chrono::steady_clock::time_point> pass_time;

  // The sessions by the time their timers can next fire; a tick visits the due ones alone.
  DueTimers due_timers;

  // The packet thread's time a step of work that grows with the map may take (step_budget.h).
  std::chrono::nanoseconds step_budget = STEP_BUDGET;

  // First initiations that the last peer set called for beyond what one step sends, in list order;
  // `restart` when the tunnel's own handshake was already under way.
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

  // Sealing and opening on worker threads (pipeline.h); absent, everything runs in line.
  std::unique_ptr<Pipeline> pipeline;
};

}  // namespace quellmar::dataplane

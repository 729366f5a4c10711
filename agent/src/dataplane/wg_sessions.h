// One WireGuard session per peer on the data plane's tables: reconciling peer sets, the handshake
// tie-break, path choice, sending, receiving and the tunnels' timers. Everything here runs on the
// data-plane task. A send is queued in the data plane's outbox in order, and the task sends the
// outbox (flush_outbox) before it takes its next event, so a step's sends complete before the next
// step as if each were awaited in line.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "dataplane/records.h"

namespace quellmar::wg {
class Tunnel;
}

namespace quellmar::dataplane {

using Bytes = std::vector<std::uint8_t>;

struct TunnelOutput {
  // ToSource: a cookie reply, for the arrival path alone. It answers a datagram that proved nothing
  // about the peer, so it neither moves the active path nor marks the handshake.
  enum Kind : std::uint8_t { ToNetwork, ToTunnel, ToSource };
  Kind kind;
  Bytes bytes;
};

struct TimerOutcome {
  enum Kind : std::uint8_t { Transmit, Expired, Idle };
  Kind kind = Idle;
  Bytes bytes;
};

// First initiations go out in the step itself while its budget (`step_budget`, at least one)
// lasts; the rest wait in `initiations_due` for send_due_initiations, so that one list of many peers
// cannot hold up every other source (Shutdown among them) for seconds.
void apply_peer_set(DataPlane& dp, std::vector<PeerConfig> peers);
// The next of `initiations_due` while a step's budget lasts, each if its session still calls for it.
void send_due_initiations(DataPlane& dp);
void update_candidates(DataPlane& dp, const std::string& node_id, const std::vector<PeerPath>& candidates);
std::vector<PeerPath> send_targets(const Session& session);
void send_to_peer(DataPlane& dp, const std::string& node_id, std::span<const std::uint8_t> datagram);
// Encrypts one IP packet for the session and queues the datagram for its send targets, like
// encapsulate_packet and send_to_peer; with one target the datagram is written in the outbox in place.
void encapsulate_and_send(DataPlane& dp, SessionEntry& session, std::span<const std::uint8_t> packet);
// The packets that a large packet read from the adapter stands for (segmentation.h), each encrypted
// for the session and queued as encapsulate_and_send does; with one target each is cut straight into
// its place in the outbox and encrypted there.
void encapsulate_segments(DataPlane& dp, SessionEntry& session, std::span<const std::uint8_t> packet,
                          const PacketOffload& offload);
// Room in the current TUN burst for the next decrypted packet (TUN_PACKET_ROOM bytes; a new burst
// when it is full), or empty when there is no TUN channel or every burst is out.
std::span<std::uint8_t> tun_room(DataPlane& dp);
// Hands the current TUN burst to the writer whole, when it holds packets; a closed channel drops it.
void hand_over_tun(DataPlane& dp);
// The same for a burst of the caller's.
void send_tun_burst(DataPlane& dp, rt::BurstHandle burst);
// Tells the writer that nothing more comes for now, when bursts went since it was last told: it
// writes what it held back for a run that the next burst might have continued. For when the loop is
// about to wait, and for a turn of the loop that handed over nothing.
void flush_tun(DataPlane& dp);
void handle_inbound(DataPlane& dp, const std::string& node_id, std::span<const std::uint8_t> datagram,
                    const PeerPath& arrival);
// The same for a session found already.
void handle_inbound(DataPlane& dp, SessionTable::value_type& session, std::span<const std::uint8_t> datagram,
                    const PeerPath& arrival);
void mark_handshake_established(DataPlane& dp, const std::string& node_id);
std::vector<std::string> session_ids(const DataPlane& dp);
TimerOutcome tick_session_timers(wg::Tunnel& tunnel);
// One due session's turn in a timer pass: the tunnel's timers as tick_session_timers runs them (into
// the data plane's scratch buffer, an initiation deferred to the workers when there are any), then
// what the outcome calls for (a datagram: sent to the session's targets; expired:
// recreate_expired_session), then the session
// queued again at its tunnel's new deadline. Every other engine call on a session's tunnel queues it
// too, so `due_timers` never holds a session later than its tunnel's deadline.
void run_session_timers(DataPlane& dp, SessionEntry& session);
void recreate_expired_session(DataPlane& dp, const std::string& node_id);
// The tie-break's first initiation of `s` went out: marked, and logged.
void note_first_initiation_sent(const std::string& node_id, Session& s);
std::optional<Bytes> initiate_handshake(wg::Tunnel& tunnel);
// A fresh initiation also while the tunnel's own handshake is under way (new candidates).
std::optional<Bytes> restart_handshake(wg::Tunnel& tunnel);
std::optional<Bytes> encapsulate_packet(wg::Tunnel& tunnel, std::span<const std::uint8_t> packet);
// The same into the caller's buffer (at least ENCAPSULATE_BUFFER bytes for a packet of up to 1500):
// the datagram within it, or nothing.
std::optional<std::span<const std::uint8_t>> encapsulate_packet_into(wg::Tunnel& tunnel,
                                                                     std::span<const std::uint8_t> packet,
                                                                     std::span<std::uint8_t> buffer);
// `source` is the datagram's UDP source (for a relay frame, the address it came from).
std::vector<TunnelOutput> decapsulate_all(wg::Tunnel& tunnel, std::span<const std::uint8_t> datagram,
                                          const SocketAddr& source);

// Sends what the steps queued, in order, waiting only while the socket has no room; with a
// pipeline, the outbox once the send stage has sent every sealing batch before it.
boost::asio::awaitable<void> flush_outbox(DataPlane& dp);
// Whether flush_outbox has something to send now.
bool outbox_sendable(DataPlane& dp) noexcept;

// Output buffer sizes of the engine calls.
inline constexpr std::size_t DECAPSULATE_BUFFER = 1500;
inline constexpr std::size_t INITIATION_BUFFER = 1500;
inline constexpr std::size_t TIMER_BUFFER = 2048;
inline constexpr std::size_t ENCAPSULATE_BUFFER = 2048;

// After every engine call that may have moved the tunnel's timer deadline: one compare when it did
// not move earlier, which is the rule in steady traffic.
void note_timers(DataPlane& dp, SessionEntry& e);

// Byte order of node ids decides who sends the first initiation: the smaller one does.
bool node_id_less(std::string_view a, std::string_view b) noexcept;

}  // namespace quellmar::dataplane

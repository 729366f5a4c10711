// One WireGuard session per peer on the data plane's tables: reconciling peer sets, the handshake
// tie-break, path choice, sending, receiving and the tunnels' timers. Everything here runs on the
// data-plane task; the asynchronous operations await their UDP sends before returning.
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

boost::asio::awaitable<void> apply_peer_set(DataPlane& dp, std::vector<PeerConfig> peers);
void update_candidates(DataPlane& dp, const std::string& node_id, std::vector<PeerPath> candidates);
std::vector<PeerPath> send_targets(const Session& session);
boost::asio::awaitable<void> send_to_peer(DataPlane& dp, const std::string& node_id,
                                          std::span<const std::uint8_t> datagram);
boost::asio::awaitable<void> handle_inbound(DataPlane& dp, const std::string& node_id,
                                            std::span<const std::uint8_t> datagram, PeerPath arrival);
void mark_handshake_established(DataPlane& dp, const std::string& node_id);
std::vector<std::string> session_ids(const DataPlane& dp);
TimerOutcome tick_session_timers(wg::Tunnel& tunnel);
void recreate_expired_session(DataPlane& dp, const std::string& node_id);
std::optional<Bytes> initiate_handshake(wg::Tunnel& tunnel);
// A fresh initiation also while the tunnel's own handshake is under way (new candidates).
std::optional<Bytes> restart_handshake(wg::Tunnel& tunnel);
std::optional<Bytes> encapsulate_packet(wg::Tunnel& tunnel, std::span<const std::uint8_t> packet);
// `source` is the datagram's UDP source (for a relay frame, the address it came from).
std::vector<TunnelOutput> decapsulate_all(wg::Tunnel& tunnel, std::span<const std::uint8_t> datagram,
                                          const SocketAddr& source);

// Byte order of node ids decides who sends the first initiation: the smaller one does.
bool node_id_less(std::string_view a, std::string_view b) noexcept;

}  // namespace quellmar::dataplane

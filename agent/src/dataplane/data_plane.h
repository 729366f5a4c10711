// The data plane: its bind and the one task that owns the socket, the sessions and their tables.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "dataplane/records.h"
#include "rt/task.h"

namespace quellmar::dataplane {

struct BindParams {
  std::string node_id;
  std::vector<std::uint8_t> relay_payload;
  std::optional<std::string> exit_node;
  std::optional<SocketAddr> stun;
  std::optional<SocketAddr> relay;
  SecretKey32 static_private;
  Key32 static_public{};
  std::optional<TunSender> tun_tx;
  std::uint16_t port = 0;
  // Where the task runs: the packet thread (rt::PacketThread), or, when empty, a strand of the
  // caller's executor.
  boost::asio::any_io_executor packet_executor;
};

struct BoundDataPlane {
  SocketAddr local;
  std::optional<SocketAddr> srflx;
  PeerSetSender peer_set_tx;
  CommandSender command_tx;
  rt::TaskHandle task;
};

inline constexpr auto TICK_PERIOD = std::chrono::milliseconds(250);

// Binds 0.0.0.0:port, runs STUN and the first relay registration when configured, and spawns the
// data-plane task. Throws the error of binding the socket or reading its address, unchanged.
boost::asio::awaitable<BoundDataPlane> bind_data_plane(BindParams params);

// Runs until Shutdown; returns the final counters.
boost::asio::awaitable<DataPlaneStats> data_plane_task(DataPlane dp, PeerSetReceiver peer_sets,
                                                       CommandReceiver commands);

// The steps of the task, one source event each. Their sends wait in the outbox, which the task
// sends (flush_outbox) before its next event.
void handle_datagram(DataPlane& dp, std::span<const std::uint8_t> datagram, const SocketAddr& src);
void handle_tun_packet(DataPlane& dp, std::span<const std::uint8_t> packet);
// A packet as the adapter handed it over: each packet it stands for (segmentation.h) in turn.
void handle_tun_packet(DataPlane& dp, std::span<std::uint8_t> packet, const PacketOffload& offload);
// The timer step, whole: begin_tick, then continue_tick until the pass is done.
void run_tick(DataPlane& dp);
// The task spreads it over turns of its loop. begin_tick: the relay re-registration and the start of
// the timer pass at the tick's time. continue_tick: the sessions due by then, while a step's budget
// (`step_budget`) lasts; true once none is left.
void begin_tick(DataPlane& dp);
bool continue_tick(DataPlane& dp);

}  // namespace quellmar::dataplane

#include "dataplane/data_plane.h"

#include <array>
#include <random>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dataplane/exit_peer.h"
#include "dataplane/relay_frame.h"
#include "dataplane/wg_sessions.h"
#include "rt/error.h"
#include "rt/log.h"
#include "rt/udp_endpoint.h"
#include "rt/udp_receive_flags.h"
#include "rt/udp_socket_options.h"
#include "stun/stun_query.h"
#include "wg/tunnel.h"

namespace quellmar::dataplane {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr const char TARGET[] = "quellmar_agent::dataplane";
constexpr int RECEIVE_SOCKET_BUFFER = 7 << 20;  // bytes

[[noreturn]] void throw_os_error(const boost::system::error_code& ec) {
  throw Error(fmt::format("{} (os error {})", ec.message(), ec.value()));
}

asio::awaitable<void> send_ignoring_errors(udp::socket& socket, std::span<const std::uint8_t> data,
                                           const SocketAddr& to) {
  auto [ec, n] = co_await socket.async_send_to(asio::buffer(data.data(), data.size()), to_udp_endpoint(to),
                                               asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)n;
}

// The task's four sources each keep one wait outstanding in a pump of its own; a completed wait is
// parked in its slot until the loop takes it, so nothing is lost when several are ready at once. All
// of it runs on the task's strand.
enum Source : std::size_t { SOCKET = 0, PEER_SET = 1, COMMAND = 2, TIMER = 3, SOURCES = 4 };

struct Loop {
  Loop(asio::any_io_executor ex, DataPlane d, PeerSetReceiver p, CommandReceiver c)
      : dp(std::move(d)),
        peer_sets(std::move(p)),
        commands(std::move(c)),
        timer(ex),
        wake_main(ex, 1),
        pumps_done(ex, 1),
        go{rt::detail::Notify(ex, 1), rt::detail::Notify(ex, 1), rt::detail::Notify(ex, 1),
           rt::detail::Notify(ex, 1)} {}

  DataPlane dp;
  PeerSetReceiver peer_sets;
  CommandReceiver commands;
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point next_tick;
  std::vector<std::uint8_t> receive_buffer =
      std::vector<std::uint8_t>(rt::oversize_receive_buffer(RECEIVE_BUFFER), 0);

  // Slots.
  std::array<bool, SOURCES> ready{};
  boost::system::error_code receive_error;
  std::size_t received = 0;
  udp::endpoint sender;
  bool peer_set_changed = false;
  std::optional<DataPlaneCommand> command;

  rt::detail::Notify wake_main;
  rt::detail::Notify pumps_done;
  std::array<rt::detail::Notify, SOURCES> go;
  std::array<asio::cancellation_signal, SOURCES> stop;
  bool stopping = false;
  int running = 0;

  void park(Source s) {
    ready[s] = true;
    rt::detail::wake(wake_main);
  }
};

asio::awaitable<void> pump_socket(std::shared_ptr<Loop> L) {
  for (;;) {
    // A datagram that did not fit the buffer is seen and reported instead of being handled cut short.
    auto [ec, n] = co_await L->dp.socket.async_receive_from(asio::buffer(L->receive_buffer), L->sender,
                                                            rt::oversize_receive_flags(),
                                                            asio::as_tuple(asio::use_awaitable));
    if (L->stopping) co_return;
    L->receive_error = ec;
    L->received = n;
    L->park(SOCKET);
    co_await rt::detail::wait_single(L->go[SOCKET]);
  }
}

asio::awaitable<void> pump_peer_sets(std::shared_ptr<Loop> L) {
  for (;;) {
    bool changed = co_await L->peer_sets.changed();
    L->peer_set_changed = changed;
    L->park(PEER_SET);
    if (!changed) co_return;
    co_await rt::detail::wait_single(L->go[PEER_SET]);
  }
}

asio::awaitable<void> pump_commands(std::shared_ptr<Loop> L) {
  for (;;) {
    L->command = co_await L->commands.receive();
    bool open = L->command.has_value();
    L->park(COMMAND);
    if (!open) co_return;
    co_await rt::detail::wait_single(L->go[COMMAND]);
  }
}

asio::awaitable<void> pump_timer(std::shared_ptr<Loop> L) {
  for (;;) {
    // Absolute deadlines: overdue ticks complete at once, one per pass, and the schedule never shifts.
    L->timer.expires_at(L->next_tick);
    co_await L->timer.async_wait(asio::use_awaitable);
    L->park(TIMER);
    co_await rt::detail::wait_single(L->go[TIMER]);
    L->next_tick += TICK_PERIOD;
  }
}

void spawn_pump(const std::shared_ptr<Loop>& L, asio::any_io_executor ex, Source s,
                asio::awaitable<void> (*body)(std::shared_ptr<Loop>)) {
  ++L->running;
  asio::co_spawn(ex, body(L), asio::bind_cancellation_slot(L->stop[s].slot(), [L](std::exception_ptr) {
                   --L->running;
                   rt::detail::wake(L->pumps_done);
                 }));
}

}  // namespace

asio::awaitable<void> handle_datagram(DataPlane& dp, std::vector<std::uint8_t> datagram, SocketAddr src) {
  if (auto frame = parse_relay_frame(datagram)) {
    auto it = dp.by_key.find(frame->source_key);
    if (it == dp.by_key.end()) {
      ++dp.dropped;
      log::debug(TARGET, "relay frame from unknown public key dropped");
      co_return;
    }
    std::string node = it->second;
    co_await handle_inbound(dp, node, frame->payload, PeerPath{PeerPath::Relay, src});
    co_return;
  }
  std::string node;
  if (auto it = dp.by_addr.find(src); it != dp.by_addr.end()) {
    node = it->second;
  } else if (dp.sessions.size() == 1) {
    node = dp.sessions.begin()->first;
  } else {
    ++dp.dropped;
    log::debug(TARGET, "udp datagram from unknown source dropped", {{"src", to_string(src)}});
    co_return;
  }
  co_await handle_inbound(dp, node, datagram, PeerPath{PeerPath::Direct, src});
}

asio::awaitable<void> handle_tun_packet(DataPlane& dp, std::span<const std::uint8_t> packet) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4) co_return;
  IpAddr dst = IpAddr::v4(packet[16], packet[17], packet[18], packet[19]);
  std::string dst_text = to_string(dst);
  std::string node;
  if (auto it = dp.by_mesh_ip.find(dst_text); it != dp.by_mesh_ip.end()) {
    node = it->second;
  } else if (auto exit = choose_exit_peer(dp, dst)) {
    node = std::move(*exit);
  } else {
    log::debug(TARGET, "no peer for destination and no eligible exit; dropping", {{"dst", dst_text}});
    co_return;
  }
  auto it = dp.sessions.find(node);
  if (it == dp.sessions.end() || !it->second.handshake_established) co_return;
  auto datagram = encapsulate_packet(*it->second.tunnel, packet);
  if (!datagram) co_return;
  co_await send_to_peer(dp, node, *datagram);
}

asio::awaitable<void> run_tick(DataPlane& dp) {
  if (dp.relay) {
    auto frame = build_relay_registration(dp.static_public, dp.relay_payload);
    co_await send_ignoring_errors(dp.socket, frame, *dp.relay);
  }
  for (const auto& id : session_ids(dp)) {
    auto it = dp.sessions.find(id);
    if (it == dp.sessions.end()) continue;
    auto outcome = tick_session_timers(*it->second.tunnel);
    if (outcome.kind == TimerOutcome::Transmit) {
      co_await send_to_peer(dp, id, outcome.bytes);
    } else if (outcome.kind == TimerOutcome::Expired) {
      recreate_expired_session(dp, id);
    }
  }
}

asio::awaitable<DataPlaneStats> data_plane_task(DataPlane dp, PeerSetReceiver peer_sets,
                                                CommandReceiver commands) {
  auto ex = co_await asio::this_coro::executor;
  auto L = std::make_shared<Loop>(ex, std::move(dp), std::move(peer_sets), std::move(commands));
  L->next_tick = std::chrono::steady_clock::now();
  spawn_pump(L, ex, SOCKET, pump_socket);
  spawn_pump(L, ex, PEER_SET, pump_peer_sets);
  spawn_pump(L, ex, COMMAND, pump_commands);
  spawn_pump(L, ex, TIMER, pump_timer);

  std::minstd_rand pick(std::random_device{}());
  DataPlaneStats result;
  for (bool done = false; !done;) {
    // A random first source at every check, then cyclic order: a source that is always ready cannot
    // starve the others.
    std::size_t start = pick() % SOURCES, k = SOURCES;
    for (std::size_t i = 0; i < SOURCES; ++i) {
      std::size_t s = (start + i) % SOURCES;
      if (L->ready[s]) {
        k = s;
        break;
      }
    }
    if (k == SOURCES) {
      co_await rt::detail::wait_single(L->wake_main);
      continue;
    }
    L->ready[k] = false;
    DataPlane& d = L->dp;
    switch (k) {
      case SOCKET:
        if (L->receive_error) {
          log::warn(TARGET, "udp recv error", {{"error", L->receive_error.message()}});
        } else if (L->received > RECEIVE_BUFFER) {
          log::warn(TARGET, "udp recv error",
                    {{"error", boost::system::error_code(asio::error::message_size).message()}});
        } else {
          std::vector<std::uint8_t> datagram(
              L->receive_buffer.begin(),
              L->receive_buffer.begin() + static_cast<std::ptrdiff_t>(L->received));
          co_await handle_datagram(d, std::move(datagram), from_udp_endpoint(L->sender));
        }
        rt::detail::wake(L->go[SOCKET]);
        break;
      case PEER_SET:
        if (!L->peer_set_changed) break;  // the sender is gone; the pump has ended
        co_await apply_peer_set(d, L->peer_sets.take());
        rt::detail::wake(L->go[PEER_SET]);
        break;
      case COMMAND: {
        if (!L->command) break;  // every sender is gone; the pump has ended
        DataPlaneCommand cmd = std::move(*L->command);
        L->command.reset();
        if (auto* packet = std::get_if<DataPlaneCommand::Packet>(&cmd.value)) {
          co_await handle_tun_packet(d, packet->bytes);
          rt::detail::wake(L->go[COMMAND]);
        } else {
          result = d.stats();
          std::get<DataPlaneCommand::Shutdown>(cmd.value).reply.send(result);  // nobody waiting: ignored
          done = true;
        }
        break;
      }
      case TIMER:
        co_await run_tick(d);
        rt::detail::wake(L->go[TIMER]);
        break;
    }
  }

  // Stop the pumps, then let go of everything: the socket, the sessions, the TUN sender (which closes
  // the TUN channel for its writer) and both receiving ends.
  L->stopping = true;
  for (auto& s : L->stop) s.emit(asio::cancellation_type::terminal);
  boost::system::error_code ignored;
  L->dp.socket.cancel(ignored);
  L->timer.cancel();
  while (L->running > 0) co_await rt::detail::wait_single(L->pumps_done);
  L->dp.tun_tx.reset();
  L->dp.sessions.clear();
  L->dp.socket.close(ignored);
  L->peer_sets.reset();
  L->commands.reset();
  co_return result;
}

asio::awaitable<BoundDataPlane> bind_data_plane(BindParams params) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (ec) throw_os_error(ec);
  // Room for a burst while the task is busy: with the kernel's default a few hundred datagrams overflow
  // it. 7 MiB as wireguard-go asks.
  rt::tune_datagram_socket(socket, RECEIVE_SOCKET_BUFFER);
  socket.bind(udp::endpoint(asio::ip::address_v4::any(), params.port), ec);
  if (ec) throw_os_error(ec);
  auto local_ep = socket.local_endpoint(ec);
  if (ec) {
    boost::system::error_code ignored;
    socket.close(ignored);
    throw_os_error(ec);
  }
  SocketAddr local = from_udp_endpoint(local_ep);

  std::optional<SocketAddr> srflx;
  if (params.stun) {
    auto r = co_await stun::stun_query(socket, *params.stun);
    if (r) {
      srflx = *r;
      log::info(TARGET, "STUN: discovered server-reflexive address", {{"addr", to_string(*r)}});
    } else {
      log::warn(TARGET, "STUN discovery failed; host candidate only", {{"error", r.error()}});
    }
  }
  if (params.relay) {
    auto frame = build_relay_registration(params.static_public, params.relay_payload);
    co_await send_ignoring_errors(socket, frame, *params.relay);
    log::info(TARGET, "registered with relay", {{"relay", to_string(*params.relay)}});
  }

  auto [peer_tx, peer_rx] = make_peer_set_channel(ex);
  auto [command_tx, command_rx] = make_command_channel(ex);
  DataPlaneInit init{std::move(params.node_id),        std::move(params.relay_payload),
                     std::move(params.exit_node),      params.relay,
                     std::move(params.static_private), params.static_public,
                     std::move(params.tun_tx)};
  auto task = rt::TaskHandle::spawn(
      ex, [](DataPlane dp, PeerSetReceiver p, CommandReceiver c) -> asio::awaitable<void> {
        co_await data_plane_task(std::move(dp), std::move(p), std::move(c));
      }(DataPlane(std::move(socket), std::move(init)), std::move(peer_rx), std::move(command_rx)));
  co_return BoundDataPlane{local, srflx, std::move(peer_tx), std::move(command_tx), std::move(task)};
}

}  // namespace quellmar::dataplane

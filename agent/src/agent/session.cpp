/*
 * Runs one agent session from start to shutdown. It registers, then queues a hello ahead of
 * opening the map stream. With the userspace backend it binds the data plane, may attach the TUN
 * device, and reports endpoints through the same outbound queue. A spawned consumer then applies
 * map messages to a `SharedMapState` and publishes peers to the data plane through
 * `DataPlaneLink`. After the first shutdown reason, the consumer is aborted, the data plane is
 * asked for its stats and awaited, and the final map is logged under the map's mutex.
 */
#include "agent/session.h"

#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/console_interrupt.h"
#include "agent/control_plane.h"
#include "agent/endpoint_report.h"
#include "agent/map_consumer.h"
#include "agent/registration.h"
#include "dataplane/data_plane.h"
#include "grpc/status.h"
#include "launch_contract.h"
#include "rt/error.h"
#include "rt/log.h"
#include "tun/tun_dataplane.h"

namespace quellmar::agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char TARGET[] = "quellmar_agent::agent";
// Bounds the outbound queue. The hello takes one slot with `try_send` before the stream reads
// anything. The endpoint report is then sent with `send`, which can wait for room.
constexpr std::size_t OUTBOUND_CAPACITY = 8;
// A run window that cannot be added to the clock is clamped to 30 years.
constexpr std::chrono::seconds FAR_FUTURE{946'080'000};

// Adapts the gRPC map stream to the consumer's source interface.
class StreamSource final : public ServerMessageSource {
 public:
  explicit StreamSource(MapStream stream) : stream_(std::move(stream)) {}
  asio::awaitable<std::optional<v1::ServerToAgent>> next() override {
    auto item = co_await stream_.next();
    // Both the end of the stream and an error item become `nullopt`, so the consumer treats a
    // failed stream as closed and the status is discarded.
    if (!item || !item->ok()) co_return std::nullopt;
    co_return std::move(*item).value();
  }

 private:
  MapStream stream_;
};

// What the session keeps of the data plane for its shutdown.
struct DataPlaneHandles {
  dataplane::CommandSender command_tx;
  rt::TaskHandle task;
};

std::string optional_text(const std::optional<SocketAddr>& addr) {
  return addr ? "Some(" + to_string(*addr) + ")" : "None";
}

// Binds the data plane, opens the adapter when enabled and reports the endpoints.
asio::awaitable<std::pair<DataPlaneLink, DataPlaneHandles>> start_data_plane(
    const AgentConfig& config, const Registration& reg, rt::QueueSender<v1::AgentToServer>& outbound,
    asio::any_io_executor packet_executor, asio::any_io_executor writer_executor) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<dataplane::TunSender> tun_tx;
  std::optional<dataplane::TunReceiver> tun_rx;
  // The channel pair exists only with TUN enabled. The sender goes into the bind parameters for
  // the data plane, and the receiver goes to the device.
  if (config.tun_enabled) {
    auto [tx, rx] = dataplane::make_tun_channel(ex);
    tun_tx.emplace(std::move(tx));
    tun_rx.emplace(std::move(rx));
  }

  const auto& token = reg.response.auth_token;
  dataplane::BindParams params;
  params.node_id = reg.response.node_id;
  // The auth token from Complete is copied byte for byte as the relay payload.
  params.relay_payload.assign(token.begin(), token.end());
  params.exit_node = config.exit_node;
  params.stun = config.stun_addr;
  params.relay = config.relay_addr;
  params.static_private = dataplane::SecretKey32(reg.identity.wg_secret);
  params.static_public = wg_public_key_bytes(reg.identity);
  params.tun_tx = std::move(tun_tx);
  params.port = config.wg_port;
  params.packet_executor = packet_executor;
  auto bound = co_await dataplane::bind_data_plane(std::move(params));
  log::info(TARGET, std::string("WireGuard data plane bound (") + USERSPACE_WG_KEYWORD + ")",
            {{"local", to_string(bound.local)}, {"srflx", optional_text(bound.srflx)}});

  if (tun_rx) {
    auto mesh_ip = parse_ip_addr(reg.response.mesh_ip);
    // Only an IPv4 mesh IP is used for the device. Otherwise the receiver is dropped and the
    // session continues without an adapter.
    if (!mesh_ip || mesh_ip->v6) {
      log::warn(TARGET, "invalid mesh IP for tun device");
      tun_rx.reset();
    } else {
      auto opened = co_await tun::open_tun_device(*mesh_ip, std::move(*tun_rx), bound.command_tx,
                                                  packet_executor, writer_executor);
      // A failed attach is only logged, and start-up goes on.
      if (!opened.ok()) {
        log::warn(TARGET, "tun attach failed \u2014 run with sudo (QUELLMAR_TUN=1)",
                  {{"error", opened.error()}});
      }
    }
  }

  // Named first: g++ 12 destroys a braced temporary inside a co_await expression twice.
  v1::AgentToServer report{
      v1::EndpointReport{compose_endpoints(config.public_ip, bound.local, bound.srflx, config.relay_addr)}};
  // The report follows the hello on the same queue. A closed queue ends start-up with an error.
  if (!co_await outbound.send(std::move(report))) throw Error("channel closed");

  // The peer-set sender goes to the consumer. The command sender and task handle are kept for
  // `stop_data_plane`.
  co_return std::pair{DataPlaneLink{std::move(bound.peer_set_tx)},
                      DataPlaneHandles{std::move(bound.command_tx), std::move(bound.task)}};
}

// Asks the data plane for its counters (waiting at most 2 s for the answer), then waits for its end.
asio::awaitable<void> stop_data_plane(DataPlaneHandles handles) {
  auto ex = co_await asio::this_coro::executor;
  auto [reply_tx, reply_rx] = rt::make_oneshot<dataplane::DataPlaneStats>(ex);
  dataplane::DataPlaneCommand shutdown{dataplane::DataPlaneCommand::Shutdown{std::move(reply_tx)}};
  co_await handles.command_tx.send(std::move(shutdown));  // fails only when the task has ended
  asio::steady_timer limit(ex, std::chrono::seconds(2));
  // Races the stats reply against the 2 s timer, and the loser is cancelled. Index 0 means the
  // reply finished first.
  auto first = co_await (reply_rx.receive() || limit.async_wait(asio::use_awaitable));
  if (first.index() == 0) {
    // An empty reply, where the one-shot closed without a value, logs nothing.
    if (const auto& stats = std::get<0>(first)) {
      log::info(TARGET, "WireGuard data plane stats",
                {{"handshakes_done", stats->handshakes_done},
                 {"encrypted", stats->encrypted},
                 {"decrypted", stats->decrypted}});
    }
  }
  // The command channel is released, then the function waits until the data plane task itself has
  // ended.
  handles.command_tx.reset();
  co_await handles.task.wait();
}

std::chrono::steady_clock::time_point run_deadline(std::chrono::steady_clock::time_point now,
                                                   std::uint64_t secs) {
  using namespace std::chrono;
  // `room` is how many whole seconds can still be added to `now` before `time_point::max()`. The
  // unsigned comparison also catches values above the signed range, for example `secs` =
  // UINT64_MAX. A value such as 3600 with ample room gives `now` + 3600 s.
  auto room = duration_cast<seconds>(steady_clock::time_point::max() - now).count();
  if (secs > static_cast<std::uint64_t>(room)) return now + FAR_FUTURE;
  return now + seconds(static_cast<seconds::rep>(secs));
}

}  // namespace

const char* shutdown_line(ShutdownReason reason) {
  switch (reason) {
    case ShutdownReason::Interrupted:
      return "interrupted; shutting down";
    case ShutdownReason::MapStreamClosed:
      return "mapstream closed; shutting down";
    case ShutdownReason::RunWindowElapsed:
      return "run window elapsed; shutting down";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

asio::awaitable<ShutdownReason> wait_for_shutdown(rt::TaskHandle& consumer,
                                                  std::optional<std::uint64_t> run_secs) {
  auto ex = co_await asio::this_coro::executor;
  ConsoleInterrupt interrupt(ex);
  // If the console handler could not be installed, `interrupted` starts true and the wait below
  // ends at once with Interrupted.
  bool interrupted = !interrupt.listening();

  auto now = std::chrono::steady_clock::now();
  // Without a run window, the timer is set to the clock's maximum.
  auto deadline = run_secs ? run_deadline(now, *run_secs) : std::chrono::steady_clock::time_point::max();
  asio::steady_timer timer(ex, deadline);

  auto on_signal = [&]() -> asio::awaitable<void> {
    if (interrupted) co_return;
    if (co_await interrupt.wait()) interrupted = true;
  };
  auto on_window = [&]() -> asio::awaitable<void> {
    // `as_tuple` turns the timer's error, including the abort when another branch wins, into a
    // value instead of an exception.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  // Completes when the first of the three completes, and cancels the other two.
  co_await (on_signal() || consumer.wait() || on_window());

  // Several events may be ready by now; the one checked first wins, starting at random.
  bool ready[3] = {interrupted, consumer.finished(),
                   run_secs && std::chrono::steady_clock::now() >= deadline};
  static thread_local std::minstd_rand pick(std::random_device{}());
  // The random start spreads ties between reasons. For example, with the signal and the window
  // both ready and `start` = 2, k = 2 is checked first and RunWindowElapsed is returned.
  int start = static_cast<int>(pick() % 3);
  for (int i = 0; i < 3; ++i) {
    int k = (start + i) % 3;
    if (!ready[k]) continue;
    co_return k == 0 ? ShutdownReason::Interrupted
    : k == 1         ? ShutdownReason::MapStreamClosed
                     : ShutdownReason::RunWindowElapsed;
  }
  co_return ShutdownReason::Interrupted;  // unreachable: the wait returns only once one is ready
}

asio::awaitable<void> run_session(AgentConfig config, asio::any_io_executor packet_executor,
                                  asio::any_io_executor writer_executor) {
  log::install_console();
  auto ex = co_await asio::this_coro::executor;

  // Registration errors propagate unchanged. Nothing has been started yet.
  Registration reg = co_await register_node(config);

  auto [outbound_tx, outbound_rx] = rt::make_queue<v1::AgentToServer>(ex, OUTBOUND_CAPACITY);
  // Queued before the call, so the hello is the first message of the request stream.
  outbound_tx.try_send(v1::AgentToServer{v1::AgentHello{reg.response.auth_token, std::nullopt}});
  MapStreamServiceClient map_client(reg.stream_channel);
  // The outbound receiver becomes the request side of the stream. Everything later sent on
  // `outbound_tx` goes to the server after the hello.
  auto stream = co_await map_client.stream(std::move(outbound_rx));
  if (!stream) throw grpc::StatusError(stream.error());

  std::optional<DataPlaneLink> link;
  std::optional<DataPlaneHandles> data_plane;
  // Without the userspace backend, `link` stays empty and the consumer runs with no data plane.
  if (config.userspace_backend) {
    auto [l, handles] = co_await start_data_plane(config, reg, outbound_tx, packet_executor, writer_executor);
    link.emplace(std::move(l));
    data_plane.emplace(std::move(handles));
  }

  auto map = std::make_shared<SharedMapState>(ex);
  // The consumer owns its stream source and shares `map` with this function.
  auto consumer = rt::TaskHandle::spawn(
      ex,
      consume_map_stream(std::make_unique<StreamSource>(std::move(stream).value()), map, std::move(link)));

  ShutdownReason reason = co_await wait_for_shutdown(consumer, config.run_secs);
  log::info(TARGET, shutdown_line(reason));
  // Aborting is issued even when the consumer has already finished, for example because the stream
  // closed.
  consumer.abort();
  // The data plane is stopped only after the consumer has been aborted.
  if (data_plane) co_await stop_data_plane(std::move(*data_plane));

  {
    // The consumer updates the state under this mutex, so the lock is taken before the final read.
    auto lock = co_await map->mutex.lock();
    const auto& state = map->state;
    log::info(TARGET, "final map", {{"self_ip", state.self_mesh_ip}, {"peers", state.peers.size()}});
    for (const auto& [id, peer] : state.peers) {
      log::info(TARGET, "  final peer",
                {{"node", peer.node_id()}, {"host", peer.hostname()}, {"ip", peer.mesh_ip()}});
    }
  }
  co_return;
}

}  // namespace quellmar::agent

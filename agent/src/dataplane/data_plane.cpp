#include "dataplane/data_plane.h"

#include <array>
#include <optional>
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
#include "dataplane/ipv4_text.h"
#include "dataplane/pipeline.h"
#include "dataplane/relay_frame.h"
#include "dataplane/step_budget.h"
#include "dataplane/wg_sessions.h"
#include "rt/error.h"
#include "rt/log.h"
#include "rt/udp_endpoint.h"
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

enum Source : std::size_t { SOCKET = 0, PEER_SET = 1, COMMAND = 2, TIMER = 3, SOURCES = 4 };

// Events between two turns of the thread's other tasks (the TUN reader and writer), which run only
// while the loop yields or waits.
constexpr int EVENTS_PER_TURN = 64;
// The sends that steps queued go out together, in order: when the loop is about to wait or yield, and
// at the latest once this many datagrams wait, so that one system call carries whole trains.
constexpr std::size_t FLUSH_AT_DATAGRAMS = 256;

// What the completion handlers of the socket's and the timer's waits share with the loop; they may
// run after the loop has ended, so they hold it by shared_ptr.
struct Waits {
  explicit Waits(asio::any_io_executor ex) : wake(std::make_shared<rt::detail::Notify>(ex, 1)) {}
  std::shared_ptr<rt::detail::Notify> wake;  // one token for every source
  bool socket_armed = false;
  bool socket_readable = true;
  bool timer_armed = false;
  std::chrono::steady_clock::time_point timer_deadline{};
};

// Asio's readiness wait is not speculative: an edge that comes before the wait is queued is lost.
// So a receive that finds nothing arms the wait and tries once more: a datagram that came between
// the two is taken by the second, and one that comes later completes the wait already queued.
void arm_socket(udp::socket& socket, const std::shared_ptr<Waits>& w) {
  if (w->socket_armed) return;
  w->socket_armed = true;
  socket.async_wait(udp::socket::wait_read, [w](const boost::system::error_code& ec) {
    w->socket_armed = false;
    if (ec == asio::error::operation_aborted) return;
    w->socket_readable = true;
    rt::detail::wake(*w->wake);
  });
}

void arm_timer(asio::steady_timer& timer, std::chrono::steady_clock::time_point deadline,
               const std::shared_ptr<Waits>& w) {
  if (w->timer_armed && w->timer_deadline == deadline) return;
  w->timer_armed = true;
  w->timer_deadline = deadline;
  timer.expires_at(deadline);
  timer.async_wait([w, deadline](const boost::system::error_code& ec) {
    if (w->timer_deadline == deadline) w->timer_armed = false;
    if (!ec) rt::detail::wake(*w->wake);
  });
}

void log_receive_error(const std::error_code& ec) {
  log::warn(TARGET, "udp recv error", {{"error", ec.message()}});
}

}  // namespace

void handle_datagram(DataPlane& dp, std::span<const std::uint8_t> datagram, const SocketAddr& src) {
  if (auto frame = parse_relay_frame(datagram)) {
    auto it = dp.by_key.find(frame->source_key);
    if (it == dp.by_key.end()) {
      ++dp.dropped;
      log::debug(TARGET, "relay frame from unknown public key dropped");
      return;
    }
    handle_inbound(dp, it->second, frame->payload, PeerPath{PeerPath::Relay, src});
    return;
  }
  SessionTable::iterator session;
  if (auto it = dp.by_addr.find(src); it != dp.by_addr.end()) {
    session = dp.sessions.find(it->second);
    if (session == dp.sessions.end()) return;
  } else if (dp.sessions.size() == 1) {
    session = dp.sessions.begin();
  } else {
    ++dp.dropped;
    log::debug(TARGET, "udp datagram from unknown source dropped", {{"src", to_string(src)}});
    return;
  }
  handle_inbound(dp, *session, datagram, PeerPath{PeerPath::Direct, src});
}

namespace {

// The established session a packet read from the adapter goes to, or none (the packet is dropped).
SessionEntry* route_tun_packet(DataPlane& dp, std::span<const std::uint8_t> packet) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return nullptr;
  const std::uint32_t dst = ipv4_bits(packet.subspan<16, 4>());
  const std::string* node = nullptr;
  if (auto it = dp.by_mesh_ip.find(dst); it != dp.by_mesh_ip.end()) {
    node = &it->second;
  } else if (!(node = exit_peer_for(dp, dst))) {
    if constexpr (log::enabled(log::Level::Debug))
      log::debug(TARGET, "no peer for destination and no eligible exit; dropping",
                 {{"dst", ipv4_text(packet.subspan<16, 4>())}});
    return nullptr;
  }
  auto it = dp.sessions.find(*node);
  if (it == dp.sessions.end() || !it->second.handshake_established) return nullptr;
  return &*it;
}

}  // namespace

void handle_tun_packet(DataPlane& dp, std::span<const std::uint8_t> packet) {
  if (SessionEntry* s = route_tun_packet(dp, packet)) encapsulate_and_send(dp, *s, packet);
}

void handle_tun_packet(DataPlane& dp, std::span<std::uint8_t> packet, const PacketOffload& offload) {
  if (offload.segment_size == 0) {
    if (offload.needs_checksum && !finish_checksum(packet, offload)) return;
    handle_tun_packet(dp, std::span<const std::uint8_t>(packet));
    return;
  }
  // Every packet it stands for has its destination, so they all go where the first would.
  if (SessionEntry* s = route_tun_packet(dp, packet)) encapsulate_segments(dp, *s, packet, offload);
}

void begin_tick(DataPlane& dp) {
  // The timers see every datagram that came before the tick; one that comes during its pass may be
  // handled before or after a session's turn, as if it had come a little earlier or later.
  drain_openings(dp);
  if (dp.relay) {
    auto frame = build_relay_registration(dp.static_public, dp.relay_payload);
    dp.outbox.add(frame, to_udp_endpoint(*dp.relay));
  }
  // Only the sessions whose timers can fire by now: every other one would find nothing to do.
  dp.due_timers.begin_pass(dp.now());
}

bool continue_tick(DataPlane& dp) {
  const StepBudget budget(dp.step_budget);
  while (SessionEntry* e = dp.due_timers.next_due()) {
    run_session_timers(dp, *e);
    // With the workers' initiations all in flight, the rest of the pass waits for them instead of
    // computing its initiations here.
    if (budget.spent() || handshakes_full(dp)) return false;
  }
  return true;
}

void run_tick(DataPlane& dp) {
  begin_tick(dp);
  while (SessionEntry* e = dp.due_timers.next_due()) run_session_timers(dp, *e);
  drain_handshakes(dp);
}

namespace {

void wake_task(void* notify) noexcept {
  try {
    rt::detail::wake(*static_cast<rt::detail::Notify*>(notify));
  } catch (...) {
    // Only at the end of the task, when the wait is gone: nobody needs waking then.
  }
}

}  // namespace

asio::awaitable<DataPlaneStats> data_plane_task(DataPlane dp, PeerSetReceiver peer_sets,
                                                CommandReceiver commands) {
  auto ex = co_await asio::this_coro::executor;
  auto waits = std::make_shared<Waits>(ex);
  peer_sets.wake_into(waits->wake);
  commands.wake_into(waits->wake);
  if (dp.pipeline) {
    dp.pipeline->wake = &wake_task;
    dp.pipeline->wake_context = waits->wake.get();
  }
  // Decrypted packets wait for the adapter in a bounded number of bursts. When every one is out (the
  // adapter takes them slower than they come), datagrams stay in the socket, whose buffer is far
  // larger, until the writer gives one back: a stream slows down there instead of losing packets
  // behind the decryption. The writer's return wakes the loop.
  struct RoomHook {
    rt::BurstPool* pool;
    ~RoomHook() {
      if (pool) pool->on_room(nullptr, nullptr);
    }
  } room_hook{dp.tun_pool.get()};
  if (dp.tun_pool) dp.tun_pool->on_room(&wake_task, waits->wake.get());
  asio::steady_timer timer(ex);
  auto next_tick = std::chrono::steady_clock::now();
  // With a pipeline, the receive batches are its own: opening batches keep theirs while in flight.
  std::optional<rt::UdpReceiveBatch> own_received;
  rt::UdpReceiveBatch* received = nullptr;
  if (dp.pipeline) {
    received = &receive_batch(dp);
  } else {
    received = &own_received.emplace(RECEIVE_BATCH, RECEIVE_BUFFER);
  }
  bool peer_set_open = true, command_open = true;
  int events = 0;
  // A tick whose timer pass is not done yet: its steps are due before the next tick begins.
  bool tick_open = false;
  // Steps of work that grows with the map (the timer pass, first initiations) wait after each other
  // for as long as the last one took, while another source is ready: they take about half of the
  // thread at most when packets keep it busy, and all of it when nothing else waits.
  auto bulk_from = std::chrono::steady_clock::time_point::min();
  // Whether the thread's other tasks had a turn since the loop last found nothing else ready.
  bool idle_turn = false;

  std::minstd_rand pick(std::random_device{}());
  DataPlaneStats result;
  for (bool done = false; !done;) {
    if (received->empty() && waits->socket_readable) {
      if (dp.pipeline) received = &receive_batch(dp);
      if (!received->fill(dp.socket.native_handle())) {
        arm_socket(dp.socket, waits);
        if (!received->fill(dp.socket.native_handle())) waits->socket_readable = false;
      }
    }
    // What the workers opened goes on to the adapter at once; what the send stage sent is reused.
    if (dp.pipeline) {
      Pipeline& p = *dp.pipeline;
      if (!p.opening.empty() && p.opening.front()->finished()) advance_openings(dp);
      if (p.filling_handshakes || (!p.handshaking.empty() && p.handshaking.front()->finished()))
        advance_handshakes(dp);
      recycle_sent(dp);
    }
    // No room for what the next datagram decrypts to: what is held goes to the writer and the
    // socket waits.
    const bool tun_full = !received->empty() && dp.tun_pool && dp.tun_pool->exhausted();
    if (tun_full) {
      advance_openings(dp);
      hand_over_tun(dp);
      flush_tun(dp);
    }
    const auto now = std::chrono::steady_clock::now();
    if (dp.pass_time) *dp.pass_time = now;
    // The peer-set source also stands for the first initiations that the last list left due, and
    // the timer for the rest of a pass.
    // While every batch of initiations is with the workers, work that makes more waits for them
    // (their wake-up) instead of computing them here.
    const bool handshake_room = !handshakes_full(dp);
    const bool initiations = !dp.initiations_due.empty() && handshake_room,
               ticks = (tick_open || now >= next_tick) && handshake_room;
    const bool bulk_turn = now >= bulk_from;
    const std::array<bool, SOURCES> ready{
        !received->empty() && !(tun_full && dp.tun_pool->exhausted()),
        (peer_set_open && peer_sets.poll().has_value()) || (initiations && bulk_turn),
        command_open && commands.ready(), ticks && bulk_turn};
    // A random first source at every check, then cyclic order: a source that is always ready cannot
    // starve the others.
    const std::size_t start = pick() % SOURCES;
    auto first_ready = [start](const std::array<bool, SOURCES>& r) {
      for (std::size_t i = 0; i < SOURCES; ++i)
        if (std::size_t s = (start + i) % SOURCES; r[s]) return s;
      return std::size_t{SOURCES};
    };
    std::size_t k = first_ready(ready);
    if (k == SOURCES && (initiations || ticks)) {
      // Nothing else waits, so work that grows with the map need not wait its turn. But what the
      // thread's other tasks hold (a packet the adapter has, readable since the last step) shows
      // only once they have run: a turn for them first.
      if (!idle_turn) {
        idle_turn = true;
        advance_openings(dp);
        hand_over_tun(dp);
        flush_tun(dp);
        hand_over_outbox(dp);
        if (outbox_sendable(dp)) co_await flush_outbox(dp);
        co_await asio::post(ex, asio::use_awaitable);
        events = 0;
        continue;
      }
      k = first_ready({false, initiations, false, ticks});
    }
    idle_turn = false;
    bool bulk = false;
    if (k == SOURCES) {
      // Nothing to do but what is queued: the opening batch and the outbox go to the workers (or are
      // done here when small), and what can be sent goes out before the loop sleeps; meanwhile a
      // source may have become ready, so the check is made again.
      advance_openings(dp);
      hand_over_tun(dp);
      flush_tun(dp);
      hand_over_outbox(dp);
      if (outbox_sendable(dp)) {
        co_await flush_outbox(dp);
        continue;
      }
      arm_socket(dp.socket, waits);
      // A tick held back by the initiations' workers waits for them, not for a timer already due;
      // they wake nobody, so while they work the task looks for what they finished every
      // HANDSHAKE_POLL.
      auto deadline = handshake_room ? next_tick : std::chrono::steady_clock::time_point::max();
      if (handshakes_in_flight(dp)) deadline = std::min(deadline, now + HANDSHAKE_POLL);
      if (deadline != std::chrono::steady_clock::time_point::max()) arm_timer(timer, deadline, waits);
      // Also woken by a worker that finished a batch.
      co_await rt::detail::wait_single(*waits->wake);
      events = 0;
      continue;
    }
    switch (k) {
      case SOCKET: {
        const auto& d = received->front();
        if (d.error) {
          log_receive_error(d.error);
        } else if (d.length > RECEIVE_BUFFER) {
          log_receive_error(boost::system::error_code(asio::error::message_size));
        } else {
          handle_datagram(dp, d.bytes, from_udp_endpoint(d.from));
        }
        received->pop();
        break;
      }
      case PEER_SET: {
        drain_openings(dp);
        const auto changed = peer_set_open ? peer_sets.poll() : std::nullopt;
        bulk = true;
        if (changed && *changed) {
          apply_peer_set(dp, peer_sets.take());
          break;
        }
        if (changed) peer_set_open = false;  // the sender is gone
        send_due_initiations(dp);
        break;
      }
      case COMMAND: {
        auto cmd = commands.try_receive();
        if (!cmd) {
          command_open = false;  // every sender is gone
          break;
        }
        if (auto* packets = std::get_if<DataPlaneCommand::Packet>(&cmd->value)) {
          if (rt::PacketBurst* burst = packets->burst.get()) {
            for (std::size_t i = 0; i < burst->size(); ++i)
              handle_tun_packet(dp, (*burst)[i], burst->offload(i));
            // Its segments are still to be cut from it: it stays with the outbox.
            if (dp.pipeline && std::exchange(dp.pipeline->cut_from_burst, false))
              dp.pipeline->seal_sources.push_back(std::move(packets->burst));
          }
        } else {
          drain_openings(dp);
          result = dp.stats();
          std::get<DataPlaneCommand::Shutdown>(cmd->value).reply.send(result);  // nobody waiting: ignored
          done = true;
        }
        break;
      }
      case TIMER:
        if (!tick_open) {
          begin_tick(dp);
          // Absolute deadlines: overdue ticks are ready at once, one pass each, and the schedule
          // never shifts.
          next_tick += TICK_PERIOD;
        }
        tick_open = !continue_tick(dp);
        bulk = true;
        break;
    }
    if (bulk) {
      const auto end = std::chrono::steady_clock::now();
      bulk_from = end + (end - now);
    }
    if (dp.outbox.queued() >= FLUSH_AT_DATAGRAMS) {
      hand_over_outbox(dp);
      if (outbox_sendable(dp)) co_await flush_outbox(dp);
    }
    // After a step of bulk work the thread's other tasks (the TUN reader among them) get their turn.
    if (++events >= EVENTS_PER_TURN || bulk) {
      events = 0;
      hand_over_tun(dp);
      // A turn without anything for the adapter: what the writer holds back waits for nothing.
      if (!std::exchange(dp.tun_handed_in_turn, false)) flush_tun(dp);
      hand_over_outbox(dp);
      if (outbox_sendable(dp)) co_await flush_outbox(dp);
      co_await asio::post(ex, asio::use_awaitable);
    }
  }
  // What the last steps queued still goes out.
  drain_openings(dp);
  drain_handshakes(dp);
  hand_over_tun(dp);
  flush_tun(dp);
  hand_over_outbox(dp);
  wait_for_sent(dp);
  co_await flush_outbox(dp);

  // Let go of everything: the socket, the sessions, the TUN sender (which closes the TUN channel for
  // its writer) and both receiving ends.
  boost::system::error_code ignored;
  dp.socket.cancel(ignored);
  timer.cancel();
  dp.pipeline.reset();
  dp.tun_out.reset();
  dp.tun_tx.reset();
  dp.sessions.clear();
  dp.socket.close(ignored);
  peer_sets.reset();
  commands.reset();
  co_return result;
}

asio::awaitable<BoundDataPlane> bind_data_plane(BindParams params) {
  auto ex = co_await asio::this_coro::executor;
  // The socket belongs to the packet thread from the start, although the STUN query and the first
  // registration below use it from here: a Windows socket stays with the completion port of the
  // executor it was opened on, so it cannot be handed over later.
  udp::socket socket(params.packet_executor ? params.packet_executor : ex);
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
                     std::move(params.tun_tx),         {}};
  auto pass_time = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  init.clock = [pass_time] { return *pass_time; };
  auto body = [](DataPlane dp, PeerSetReceiver p, CommandReceiver c) -> asio::awaitable<void> {
    co_await data_plane_task(std::move(dp), std::move(p), std::move(c));
  };
  DataPlane dp(std::move(socket), std::move(init));
  dp.pass_time = std::move(pass_time);
  if (const unsigned workers = rt::WorkerPool::threads_for_machine(MAX_WORKERS)) enable_pipeline(dp, workers);
  rt::TaskHandle task;
  if (params.packet_executor) {
    // From here on only the packet thread uses the socket.
    task = rt::TaskHandle::spawn_on_thread(params.packet_executor,
                                           body(std::move(dp), std::move(peer_rx), std::move(command_rx)));
  } else {
    task = rt::TaskHandle::spawn(ex, body(std::move(dp), std::move(peer_rx), std::move(command_rx)));
  }
  co_return BoundDataPlane{local, srflx, std::move(peer_tx), std::move(command_tx), std::move(task)};
}

}  // namespace quellmar::dataplane

/*
 * Checks the data plane's starting state and the channels around it: a DataPlane built from a
 * DataPlaneInit keeps each setting it was given, starts with empty tables and zero counters, and
 * stats() reports the counters as they stand. The channels are driven through one io_context.
 * Commands and TUN bursts go through try_send and try_receive. The peer set and the shutdown reply
 * are awaited in coroutines that the local run helper drives to completion.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "dataplane/records.h"

namespace quellmar::dataplane {
namespace {

namespace asio = boost::asio;

// Spawns body as a coroutine on io and runs io until no work is left; done is set only after
// body's co_await returns, so a body left suspended on a receive that never completes fails the
// assertion instead of passing silently.
template <class F>
void run(asio::io_context& io, F body) {
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body();
        done = true;
      },
      asio::detached);
  // Needed because one test calls run twice on the same io_context, and run returns at once on a
  // context that has already stopped.
  io.restart();
  io.run();
  ASSERT_TRUE(done);
}

TEST(DataPlane, StartsEmptyWithTheGivenSettings) {
  asio::io_context io;
  Key32 priv, pub;
  priv.fill(0x11);
  pub.fill(0x22);
  auto [tun_tx, tun_rx] = make_tun_channel(io.get_executor());
  DataPlaneInit init;
  init.node_id = "self";
  init.relay_payload = {'t', 'o', 'k'};
  init.exit_node = "100.64.0.9";
  init.relay = parse_socket_addr("203.0.113.5:3478");
  init.static_private = SecretKey32(priv);
  init.static_public = pub;
  init.tun_tx = std::move(tun_tx);
  DataPlane dp(asio::ip::udp::socket(io), std::move(init));

  EXPECT_EQ(dp.node_id, "self");
  EXPECT_EQ(dp.relay_payload, (std::vector<std::uint8_t>{'t', 'o', 'k'}));
  EXPECT_EQ(dp.exit_node, "100.64.0.9");
  EXPECT_EQ(dp.relay, parse_socket_addr("203.0.113.5:3478"));
  EXPECT_EQ(dp.static_private.bytes(), priv);
  EXPECT_EQ(dp.static_public, pub);
  EXPECT_TRUE(dp.tun_tx.has_value());
  EXPECT_TRUE(dp.sessions.empty() && dp.by_addr.empty() && dp.by_key.empty() && dp.by_mesh_ip.empty());
  EXPECT_TRUE(dp.candidate_ipv4.empty());
  EXPECT_FALSE(dp.exit_entry);
  // The exit node's text address read as one integer, first octet highest: 100 is 0x64, 64 is
  // 0x40, then 0x00 and 0x09.
  EXPECT_EQ(dp.exit_node_addr, 0x64400009u);
  EXPECT_EQ(dp.due_timers.size(), 0u);
  EXPECT_EQ(dp.stats(), DataPlaneStats{});
  EXPECT_EQ(dp.next_index, 0u);

  // The counters are plain fields; stats() reports each one in the field of the same name, as the
  // checks below trace value by value.
  dp.decrypted = 1;
  dp.encrypted = 2;
  dp.handshakes_done = 3;
  dp.dropped = 4;
  auto s = dp.stats();
  EXPECT_EQ(s.decrypted, 1u);
  EXPECT_EQ(s.encrypted, 2u);
  EXPECT_EQ(s.handshakes_done, 3u);
  EXPECT_EQ(s.dropped, 4u);
}

TEST(DataPlane, TablesWalkInOrdersOfTheirOwn) {
  // Two tables holding the same 64 ids in the same insertion order: with per-table random hash
  // keys their walks differ (identical orders by chance are vanishingly unlikely).
  SessionTable a, b;
  for (int i = 0; i < 64; ++i) {
    a.emplace("node-" + std::to_string(i), Session{});
    b.emplace("node-" + std::to_string(i), Session{});
  }
  std::vector<std::string> order_a, order_b;
  for (const auto& [id, s] : a) order_a.push_back(id);
  for (const auto& [id, s] : b) order_b.push_back(id);
  EXPECT_NE(order_a, order_b);
}

TEST(Channels, CommandQueueHoldsSixteenAndTunQueueTwoHundredFiftySixPackets) {
  asio::io_context io;
  auto [cmd_tx, cmd_rx] = make_command_channel(io.get_executor());
  // Sixteen sends fill the command channel; the seventeenth comes back Full from try_send instead
  // of waiting for room.
  for (int i = 0; i < 16; ++i)
    ASSERT_EQ(cmd_tx.try_send(DataPlaneCommand{DataPlaneCommand::Packet{}}), rt::TrySend::Sent) << i;
  EXPECT_EQ(cmd_tx.try_send(DataPlaneCommand{DataPlaneCommand::Packet{}}), rt::TrySend::Full);

  // Decrypted packets wait in bursts from the data plane's pool: 256 of the largest, then no room.
  auto [tun_tx, tun_rx] = make_tun_channel(io.get_executor());
  auto pool = make_tun_pool();
  const std::vector<std::uint8_t> packet(TUN_PACKET_ROOM, 1);
  std::size_t packets = 0;
  // take() yields bursts until the pool is exhausted, and each burst takes packets of the largest
  // size until push refuses; the total over all bursts is TUN_CHANNEL_CAPACITY, so the limit is
  // counted in largest packets across the whole pool.
  while (auto burst = pool->take()) {
    while (burst->push(packet)) ++packets;
    ASSERT_EQ(tun_tx.try_send(std::move(burst)), rt::TrySend::Sent);
  }
  EXPECT_EQ(packets, TUN_CHANNEL_CAPACITY);
  // Once the writer has written a burst, its room is back.
  auto written = tun_rx.try_receive();
  ASSERT_TRUE(written && *written);
  // Dropping the received burst is what gives its room back: after reset, take() yields a burst
  // again where it had just run dry.
  written.reset();
  EXPECT_TRUE(pool->take());
}

TEST(Channels, PeerSetStartsTakenAndKeepsOnlyTheNewestList) {
  asio::io_context io;
  {
    // Nothing published: the receiver learns only that the sender left.
    auto [tx, rx] = make_peer_set_channel(io.get_executor());
    tx.reset();
    run(io, [&rx = rx]() -> asio::awaitable<void> { EXPECT_FALSE(co_await rx.changed()); });
  }
  {
    auto [tx, rx] = make_peer_set_channel(io.get_executor());
    PeerConfig first{"a", "100.64.0.2", {}, {}}, second{"b", "100.64.0.3", {}, {}};
    // Two sends before any receive: changed() reports once, and take() returns the second list
    // whole, with the first gone.
    tx.send({first});
    tx.send({first, second});
    run(io, [&rx = rx, &first, &second]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await rx.changed());
      EXPECT_EQ(rx.take(), (PeerSet{first, second}));
    });
  }
}

TEST(Channels, ShutdownCarriesTheReplySlot) {
  asio::io_context io;
  auto [cmd_tx, cmd_rx] = make_command_channel(io.get_executor());
  auto [reply_tx, reply_rx] = rt::make_oneshot<DataPlaneStats>(io.get_executor());
  ASSERT_EQ(cmd_tx.try_send(DataPlaneCommand{DataPlaneCommand::Shutdown{std::move(reply_tx)}}),
            rt::TrySend::Sent);

  run(io, [&cmd_rx = cmd_rx, &reply_rx = reply_rx]() -> asio::awaitable<void> {
    auto cmd = co_await cmd_rx.receive();
    EXPECT_TRUE(cmd.has_value());
    // get_if gives nullptr when the command holds another alternative, and the early return keeps
    // the reply from being used then.
    auto* shutdown = std::get_if<DataPlaneCommand::Shutdown>(&cmd->value);
    EXPECT_NE(shutdown, nullptr);
    if (!shutdown) co_return;
    // The reply travels through the oneshot carried inside the command: sending on it completes
    // the receive on reply_rx with the same stats.
    EXPECT_TRUE(shutdown->reply.send(DataPlaneStats{5, 6, 7, 8}));
    EXPECT_EQ(co_await reply_rx.receive(), (DataPlaneStats{5, 6, 7, 8}));
  });
}

}  // namespace
}  // namespace quellmar::dataplane

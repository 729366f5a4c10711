// The map consumer against a scripted stream: log lines, publications, and its end.
#include "agent/map_consumer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "rt/log.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace quellmar::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;

// A stream fed from a queue; an empty optional in the queue stands for an error item, the end of the
// queue for the end of the stream.
class QueueSource final : public ServerMessageSource {
 public:
  // The test's source reads from a queue of optionals.
  explicit QueueSource(rt::QueueReceiver<std::optional<v1::ServerToAgent>> rx) : rx_(std::move(rx)) {}
  awaitable<std::optional<v1::ServerToAgent>> next() override {
    auto item = co_await rx_.receive();
    // An empty receive means the queue is closed and drained, so the stream ends. A queued
    // `nullopt` passes through as `nullopt` too, so an error item also ends the consumer.
    if (!item) co_return std::nullopt;
    co_return std::move(*item);
  }

 private:
  rt::QueueReceiver<std::optional<v1::ServerToAgent>> rx_;
};

// Public keys for test peers. The data plane accepts both; only the 43-character truncation below
// is rejected.
const char KEY_A[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const char KEY_B[] = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=";

v1::Peer peer(std::string id, std::string host, std::string ip, std::string key = KEY_A) {
  v1::Peer p;
  p.node_id = std::move(id);
  p.hostname = std::move(host);
  p.mesh_ip = std::move(ip);
  p.wg_public_key = std::move(key);
  // Every test peer gets one Host endpoint, so it carries a complete record.
  p.endpoints.push_back({v1::EndpointKind::Host, "192.0.2.1:51820", 100});
  return p;
}

v1::ServerToAgent snapshot(std::optional<v1::Version> v, std::string self, std::vector<v1::Peer> peers) {
  v1::MapSnapshot s;
  s.version = v;
  s.self_mesh_ip = std::move(self);
  s.peers = std::move(peers);
  return {s};
}

v1::ServerToAgent delta(std::optional<v1::Version> v, std::vector<v1::PeerChange> changes) {
  v1::Delta d;
  d.version = v;
  d.changes = std::move(changes);
  return {d};
}

v1::ServerToAgent resync(std::vector<v1::Delta> deltas) {
  v1::ResyncResponse r;
  r.deltas = std::move(deltas);
  return {r};
}

struct Run {
  // Log lines are captured through a sink installed by `run_consumer`.
  std::vector<std::string> lines;  // without timestamps
  MapState state;                  // as the consumer left it
};

// Keeps what follows the first space. A line without a space is kept whole, because `npos + 1`
// wraps to 0.
std::string strip_time(const std::string& line) { return line.substr(line.find(' ') + 1); }

// Feeds `items` (nullopt = an error item) and then ends the stream unless `end` is false.
Run run_consumer(std::vector<std::optional<v1::ServerToAgent>> items,
                 std::optional<DataPlaneLink> link = {}) {
  Run run;
  log::install_sink([&](const std::string& l) { run.lines.push_back(strip_time(l)); });
  // The consumer runs on a two-thread runtime.
  rt::Runtime rt(2);
  // The lock belongs to the runtime and must go before it does; only the state is kept.
  auto map = std::make_shared<SharedMapState>(rt.executor());
  rt.block_on([&]() -> awaitable<void> {
    auto [tx, rx] = rt::make_queue<std::optional<v1::ServerToAgent>>(co_await asio::this_coro::executor, 64);
    // All items are queued before the consumer starts, so the queue's 64 slots bound the input of
    // one run.
    for (auto& i : items) tx.try_send(std::move(i));
    // Closing the sender makes the receiver report the end after the last item, which is how
    // `consume_map_stream` returns and `block_on` finishes.
    tx.reset();
    co_await consume_map_stream(std::make_unique<QueueSource>(std::move(rx)), map, std::move(link));
  }());
  run.state = std::move(map->state);
  map.reset();
  // Removing the sink stops later tests' lines from reaching this run's vector.
  log::install_sink({});
  return run;
}

TEST(MapConsumer, LoggingBackendLinesInOrder) {
  // One snapshot with two peers and no data-plane link exercises the logging backend. That gives
  // five lines: applied, reconcile, one line per peer, and closed.
  auto run = run_consumer({snapshot(v1::Version{3, 17}, "100.64.0.1",
                                    {peer("n2", "beta", "100.64.0.2"), peer("n3", "gamma", "100.64.0.3")})});
  ASSERT_EQ(run.lines.size(), 5u);
  EXPECT_EQ(run.lines[0],
            " INFO quellmar_agent::agent: snapshot applied version=Some(Version { lease_epoch: 3, version: "
            "17 })\n");
  EXPECT_EQ(run.lines[1],
            " INFO quellmar_agent::wireguard: WireGuard reconcile (logging) self_ip=100.64.0.1 peers=2\n");
  std::vector<std::string> peers{run.lines[2], run.lines[3]};
  // The two peer lines may come in either order, so they are sorted before comparison.
  std::sort(peers.begin(), peers.end());
  EXPECT_EQ(peers[0], " INFO quellmar_agent::wireguard:   peer host=beta ip=100.64.0.2\n");
  EXPECT_EQ(peers[1], " INFO quellmar_agent::wireguard:   peer host=gamma ip=100.64.0.3\n");
  EXPECT_EQ(run.lines[4], " INFO quellmar_agent::agent: mapstream closed\n");
}

TEST(MapConsumer, MessagesThatPublishAndThoseThatDoNot) {
  // Two deltas with the same version (5,10). Only the first can apply, because an equal version is
  // stale.
  std::vector<v1::Delta> resync_deltas{std::get<v1::Delta>(delta(v1::Version{5, 10}, {}).msg),
                                       std::get<v1::Delta>(delta(v1::Version{5, 10}, {}).msg)};
  // Trace: delta (1,1) applies to an unversioned map and publishes one peer. The empty message is
  // skipped. Snapshot (5,9) replaces the map with no peers. The (5,9) delta and the versionless
  // delta are stale and log nothing. The resync publishes once with no "applied" line, and the
  // empty resync still publishes. Delta (6,1) applies even though its remove targets an unknown
  // ID.
  auto run = run_consumer({
      delta(v1::Version{1, 1}, {{v1::PeerChangeOp::Upsert, "", peer("n9", "early", "100.64.0.9")}}),
      v1::ServerToAgent{},  // no msg: ignored
      snapshot(v1::Version{5, 9}, "", {}),
      delta(v1::Version{5, 9}, {}),  // stale: nothing at all
      delta(std::nullopt, {}),       // no version: stale
      resync(resync_deltas),         // applies (5,10), skips the repeat, publishes once
      resync({}),                    // publishes the unchanged set
      delta(v1::Version{6, 1}, {{v1::PeerChangeOp::Remove, "nope", std::nullopt}}),
  });
  std::vector<std::string> want{
      " INFO quellmar_agent::agent: delta applied version=Some(Version { lease_epoch: 1, version: 1 })\n",
      " INFO quellmar_agent::wireguard: WireGuard reconcile (logging) self_ip= peers=1\n",
      " INFO quellmar_agent::wireguard:   peer host=early ip=100.64.0.9\n",
      " INFO quellmar_agent::agent: snapshot applied version=Some(Version { lease_epoch: 5, version: 9 })\n",
      " INFO quellmar_agent::wireguard: WireGuard reconcile (logging) self_ip= peers=0\n",
      " INFO quellmar_agent::wireguard: WireGuard reconcile (logging) self_ip= peers=0\n",
      " INFO quellmar_agent::wireguard: WireGuard reconcile (logging) self_ip= peers=0\n",
      " INFO quellmar_agent::agent: delta applied version=Some(Version { lease_epoch: 6, version: 1 })\n",
      " INFO quellmar_agent::wireguard: WireGuard reconcile (logging) self_ip= peers=0\n",
      " INFO quellmar_agent::agent: mapstream closed\n",
  };
  EXPECT_EQ(run.lines, want);
  EXPECT_EQ(run.state.version, (v1::Version{6, 1}));
}

TEST(MapConsumer, SnapshotWithoutVersionAndLowerVersionReplaceTheMap) {
  // Snapshots replace the map whatever their version: (9,9), then the lower (1,1), then none. Each
  // snapshot logs three lines, so `lines[6]` is the third snapshot's "applied" line.
  auto run = run_consumer({snapshot(v1::Version{9, 9}, "100.64.0.1", {peer("a", "h", "100.64.0.5")}),
                           snapshot(v1::Version{1, 1}, "100.64.0.7", {peer("b", "h", "100.64.0.6")}),
                           snapshot(std::nullopt, "100.64.0.8", {peer("c", "h", "100.64.0.7")})});
  EXPECT_EQ(run.lines[6], " INFO quellmar_agent::agent: snapshot applied version=None\n");
  EXPECT_FALSE(run.state.version);
  EXPECT_EQ(run.state.self_mesh_ip, "100.64.0.8");
  ASSERT_EQ(run.state.peers.size(), 1u);
  EXPECT_EQ(run.state.peers.begin()->first, "c");
}

TEST(MapConsumer, AnErrorItemEndsTheStreamLikeItsEnd) {
  // The error item comes first, so the snapshot after it is never applied and `self_mesh_ip` stays
  // empty.
  auto run = run_consumer({std::nullopt, snapshot(v1::Version{1, 1}, "x", {})});
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0], " INFO quellmar_agent::agent: mapstream closed\n");
  EXPECT_EQ(run.state.self_mesh_ip, "");
}

TEST(MapConsumer, DataPlaneGetsDecodablePeersOnlyAndNothingIsLogged) {
  // The watch channel lives on its own runtime, because `run_consumer` creates and destroys its
  // own.
  rt::Runtime rt(1);
  auto [tx, rx] = rt::make_watch<std::vector<dataplane::PeerConfig>>(rt.executor(), {});
  auto run = run_consumer({snapshot(v1::Version{1, 1}, "100.64.0.1",
                                    {peer("good", "g", "100.64.0.2", KEY_A),
                                     peer("bad", "b", "100.64.0.3", std::string(KEY_A).substr(0, 43)),
                                     peer("also", "a", "100.64.0.4", KEY_B)})},
                          DataPlaneLink{std::move(tx)});
  EXPECT_EQ(run.lines,
            (std::vector<std::string>{
                " INFO quellmar_agent::agent: snapshot applied version=Some(Version { lease_epoch: 1, "
                "version: 1 })\n",
                " INFO quellmar_agent::agent: mapstream closed\n"}));
  // `take` yields the latest published list, which holds only the two peers with decodable keys.
  auto list = rx.take();
  std::vector<std::string> ids;
  for (auto& c : list) ids.push_back(c.node_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"also", "good"}));
  EXPECT_EQ(run.state.peers.size(), 3u) << "a rejected peer stays in the map";
}

TEST(MapConsumer, PublicationAfterTheDataPlaneEndedIsDropped) {
  rt::Runtime rt(1);
  auto [tx, rx] = rt::make_watch<std::vector<dataplane::PeerConfig>>(rt.executor(), {});
  // The receiver is dropped before the run. Each publication then has no receiver, yet the
  // consumer keeps applying messages: three lines, and the version reaches (1,2).
  rx.reset();
  auto run =
      run_consumer({snapshot(v1::Version{1, 1}, "", {peer("a", "h", "i")}), delta(v1::Version{1, 2}, {})},
                   DataPlaneLink{std::move(tx)});
  EXPECT_EQ(run.lines.size(), 3u);
  EXPECT_EQ(run.state.version, (v1::Version{1, 2}));
}

// Each delta replaces the single peer and stamps its version into the host name.
awaitable<void> feed_forever(rt::QueueSender<std::optional<v1::ServerToAgent>> tx) {
  // Versions count up from 1 with epoch 1, so every delta is newer than the last. The loop ends
  // only when a send fails or the task is aborted.
  for (std::uint64_t v = 1;; ++v) {
    std::vector<v1::PeerChange> changes(2);
    changes[0] = {v1::PeerChangeOp::Remove, "only", std::nullopt};
    // Remove and upsert of "only" are in one delta. After any applied delta, the map holds one
    // peer whose hostname equals the version number.
    changes[1] = {v1::PeerChangeOp::Upsert, "", peer("only", std::to_string(v), "100.64.0.2")};
    auto msg = delta(v1::Version{1, v}, std::move(changes));
    if (!co_await tx.send(std::move(msg))) co_return;
  }
}

TEST(MapConsumer, AbortWhileMessagesFlowLeavesAConsistentMapAndFreeLock) {
  log::install_sink([](const std::string&) {});
  // Four threads let the feeder and the consumer run in parallel while the abort lands.
  rt::Runtime rt(4);
  auto map = std::make_shared<SharedMapState>(rt.executor());
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = rt::make_queue<std::optional<v1::ServerToAgent>>(ex, 8);
    auto consumer =
        rt::TaskHandle::spawn(ex, consume_map_stream(std::make_unique<QueueSource>(std::move(rx)), map, {}));
    auto feeder = rt::TaskHandle::spawn(ex, feed_forever(std::move(tx)));
    // Messages flow for 50 ms before the abort, so it interrupts active processing.
    asio::steady_timer t(ex, 50ms);
    co_await t.async_wait(asio::use_awaitable);
    consumer.abort();
    // Taking the lock proves the abort did not leave it held. The checks then confirm that no
    // half-applied delta is visible.
    auto lock = co_await map->mutex.lock();
    EXPECT_EQ(map->state.peers.size(), 1u);
    if (map->state.peers.size() == 1) {
      EXPECT_EQ(map->state.peers.at("only").hostname(), std::to_string(map->state.version->version));
    }
    // The lock is released before waiting, so the consumer's end is not blocked on it.
    lock.unlock();
    co_await consumer.wait();
    EXPECT_TRUE(consumer.finished());
    // The feeder would otherwise loop until its queue closes, so it is aborted and awaited before
    // the runtime ends.
    feeder.abort();
    co_await feeder.wait();
  }());
  log::install_sink({});
}

}  // namespace
}  // namespace quellmar::agent

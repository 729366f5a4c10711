// The data plane's sessions, datagram dispatch and task, over real loopback sockets in one process.
#include "dataplane/data_plane.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <functional>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dataplane/exit_peer.h"
#include "dataplane/ipv4_text.h"
#include "dataplane/relay_frame.h"
#include "dataplane/tests/test_support.h"
#include "dataplane/wg_sessions.h"
#include "rt/log.h"
#include "rt/runtime.h"
#include "rt/udp_endpoint.h"
#include "wg/handshake_guard.h"
#include "wg/tunnel.h"

namespace quellmar::dataplane {
namespace {

namespace asio = boost::asio;
using namespace test_support;
using asio::awaitable;
using asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

DataPlane make_plane(asio::any_io_executor ex, std::string node_id, const Keys& k,
                     std::optional<SocketAddr> relay = {}, std::optional<TunSender> tun = {}) {
  DataPlaneInit init{std::move(node_id),  {'t', 'o', 'k'}, std::nullopt,   relay,
                     SecretKey32(k.priv), k.pub,           std::move(tun), {}};
  return DataPlane(loopback_socket(ex), std::move(init));
}

PeerConfig peer(std::string id, const Keys& k, std::vector<PeerPath> candidates, std::string mesh_ip = "") {
  return PeerConfig{std::move(id), std::move(mesh_ip), std::move(candidates), k.pub};
}

PeerPath direct(const SocketAddr& a) { return {PeerPath::Direct, a}; }
PeerPath relay(const SocketAddr& a) { return {PeerPath::Relay, a}; }

// Receives what arrives on `s` within `wait` of the previous datagram, at most `max` of them.
awaitable<std::vector<std::vector<std::uint8_t>>> drain(udp::socket& s, std::chrono::milliseconds wait,
                                                        std::size_t max = SIZE_MAX) {
  std::vector<std::vector<std::uint8_t>> got;
  while (got.size() < max) {
    std::vector<std::uint8_t> buf(4096);
    udp::endpoint from;
    asio::steady_timer t(co_await asio::this_coro::executor, wait);
    auto r = co_await (s.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable)) ||
                       t.async_wait(asio::use_awaitable));
    if (r.index() != 0) co_return got;
    auto [ec, n] = std::get<0>(r);
    if (ec) co_return got;
    buf.resize(n);
    got.push_back(std::move(buf));
  }
  co_return got;
}

// Shuts the task down: its counters, once it has ended.
awaitable<std::optional<DataPlaneStats>> shut_down(BoundDataPlane& dp) {
  auto [tx, rx] = rt::make_oneshot<DataPlaneStats>(co_await asio::this_coro::executor);
  DataPlaneCommand cmd{DataPlaneCommand::Shutdown{std::move(tx)}};
  co_await dp.command_tx.send(std::move(cmd));
  auto stats = co_await rx.receive();
  co_await dp.task.wait();
  co_return stats;
}

class DataPlaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    // The data plane logs from the runtime's threads while the test reads the lines.
    log::install_sink([this](const std::string& l) {
      std::lock_guard lock(lines_mutex);
      lines.push_back(l.substr(l.find(' ') + 1));
    });
  }
  void TearDown() override { log::install_sink({}); }
  bool logged(const std::string& text) const {
    std::lock_guard lock(lines_mutex);
    for (auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  void clear_lines() {
    std::lock_guard lock(lines_mutex);
    lines.clear();
  }
  mutable std::mutex lines_mutex;
  std::vector<std::string> lines;
  rt::Runtime rt{2};
};

TEST_F(DataPlaneTest, TieBreakByBytesDecidesWhoInitiates) {
  struct Case {
    std::string own, peer;
    bool initiates;
  } cases[] = {{"a", "ab", true},
               {"b", "ab", false},
               {"B", "a", true},
               {"node-2", "node-10", false},
               {"\x7f", "\x80", true}};
  for (const auto& c : cases) {
    rt.block_on([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      Keys own, other;
      auto dp = make_plane(ex, c.own, own);
      auto target = loopback_socket(ex);
      {
        std::vector<PeerConfig> set_{peer(c.peer, other, {direct(addr_of(target))})};
        apply_peer_set(dp, std::move(set_));
        co_await flush_outbox(dp);
      }
      auto got = co_await drain(target, 100ms);
      EXPECT_EQ(got.size(), c.initiates ? 1u : 0u) << c.own << " vs " << c.peer;
      if (c.initiates && !got.empty()) {
        EXPECT_EQ(got[0].size(), wg::HANDSHAKE_INITIATION_SIZE);
      }
      EXPECT_EQ(dp.sessions.at(c.peer).initiation_sent, c.initiates);
      EXPECT_EQ(dp.encrypted, c.initiates ? 1u : 0u);
    }());
  }
}

TEST_F(DataPlaneTest, PeerSetReconcilesSessionsAndTables) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Keys own, kb, kc, kc2;
    auto dp = make_plane(ex, "a", own);
    auto sb = loopback_socket(ex), sc = loopback_socket(ex);
    SocketAddr ab = addr_of(sb), ac = addr_of(sc);

    // The own node is skipped; a peer without candidates gets no initiation.
    {
      std::vector<PeerConfig> set_{peer("a", own, {direct(ab)}), peer("b", kb, {}, "100.64.0.2"),
                                   peer("c", kc, {direct(ac)}, "100.64.0.3")};
      apply_peer_set(dp, std::move(set_));
      co_await flush_outbox(dp);
    }
    EXPECT_EQ(dp.sessions.size(), 2u);
    EXPECT_FALSE(dp.sessions.contains("a"));
    EXPECT_EQ(dp.next_index, 2u);
    EXPECT_FALSE(dp.sessions.at("b").initiation_sent);
    EXPECT_TRUE(dp.sessions.at("c").initiation_sent);
    EXPECT_EQ(dp.by_mesh_ip.at(*canonical_ipv4("100.64.0.2")), "b");
    EXPECT_EQ(dp.by_addr.at(ac), "c");
    EXPECT_EQ((co_await drain(sc, 50ms)).size(), 1u);

    // Candidates arrive for b: the initiation goes out in that update. c is unchanged: nothing new.
    {
      std::vector<PeerConfig> set_{peer("b", kb, {direct(ab)}, "100.64.0.2"),
                                   peer("c", kc, {direct(ac)}, "100.64.0.3")};
      apply_peer_set(dp, std::move(set_));
      co_await flush_outbox(dp);
    }
    EXPECT_EQ((co_await drain(sb, 50ms)).size(), 1u);
    EXPECT_EQ((co_await drain(sc, 50ms)).size(), 0u);

    // Key rotation for c with a new mesh address: new tunnel and index, only the new key known,
    // the old mesh address kept.
    {
      std::vector<PeerConfig> set_{peer("b", kb, {direct(ab)}, "100.64.0.2"),
                                   peer("c", kc2, {direct(ac)}, "100.64.0.9")};
      apply_peer_set(dp, std::move(set_));
      co_await flush_outbox(dp);
    }
    EXPECT_TRUE(logged("peer key rotated; session recreated node=c"));
    EXPECT_EQ(dp.next_index, 3u);
    EXPECT_FALSE(dp.by_key.contains(kc.pub));
    EXPECT_EQ(dp.by_key.at(kc2.pub), "c");
    EXPECT_EQ(dp.sessions.at("c").mesh_ip, "100.64.0.3");
    EXPECT_FALSE(dp.by_mesh_ip.contains(*canonical_ipv4("100.64.0.9")));
    EXPECT_EQ((co_await drain(sc, 50ms)).size(), 1u) << "a fresh initiation after the rotation";

    // An empty set removes every session and every table entry; indices are not given back.
    {
      std::vector<PeerConfig> set_{};
      apply_peer_set(dp, std::move(set_));
      co_await flush_outbox(dp);
    }
    EXPECT_TRUE(dp.sessions.empty());
    EXPECT_TRUE(dp.by_key.empty());
    EXPECT_TRUE(dp.by_addr.empty());
    EXPECT_TRUE(dp.by_mesh_ip.empty());
    {
      std::vector<PeerConfig> set_{peer("b", kb, {})};
      apply_peer_set(dp, std::move(set_));
      co_await flush_outbox(dp);
    }
    EXPECT_EQ(dp.next_index, 4u);
  }());
}

// Before the handshake, changed candidates (one added, or the same in another order) get a fresh
// initiation in the same update, instead of waiting for the engine's retry; after it, nothing.
TEST_F(DataPlaneTest, ChangedCandidatesGetAFreshInitiationInTheSameUpdate) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Keys own, kb;
    auto dp = make_plane(ex, "a", own);
    auto s1 = loopback_socket(ex), s2 = loopback_socket(ex), s3 = loopback_socket(ex);
    auto apply = [&](std::vector<PeerPath> c) -> awaitable<void> {
      std::vector<PeerConfig> set_{peer("b", kb, std::move(c))};
      apply_peer_set(dp, std::move(set_));
      co_await flush_outbox(dp);
    };
    // What reached each socket; each datagram must be an initiation.
    auto initiations = [&]() -> awaitable<std::vector<std::vector<std::vector<std::uint8_t>>>> {
      std::vector<std::vector<std::vector<std::uint8_t>>> got;
      const std::vector<udp::socket*> sockets{&s1, &s2, &s3};
      for (auto* s : sockets) {
        got.push_back(co_await drain(*s, 50ms));
        for (auto& d : got.back()) EXPECT_EQ(d.size(), wg::HANDSHAKE_INITIATION_SIZE);
      }
      co_return got;
    };
    const std::vector<PeerPath> both{direct(addr_of(s1)), direct(addr_of(s2))};
    co_await apply(both);
    auto first = co_await initiations();
    CO_ASSERT(first[0].size() == 1u && first[1].size() == 1u);
    EXPECT_EQ(dp.encrypted, 2u) << "one count per target";

    struct Step {
      const char* what;
      std::vector<PeerPath> candidates;
    };
    const std::vector<Step> steps = {
        {"the same in another order", {direct(addr_of(s2)), direct(addr_of(s1))}},
        {"one added", {direct(addr_of(s2)), direct(addr_of(s1)), direct(addr_of(s3))}},
    };
    std::vector<std::uint8_t> latest;
    for (const Step& step : steps) {
      clear_lines();
      co_await apply(step.candidates);
      auto got = co_await initiations();
      EXPECT_EQ(got[0].size(), 1u) << step.what;
      EXPECT_EQ(got[1].size(), 1u) << step.what;
      EXPECT_EQ(got[2].size(), step.candidates.size() == 3 ? 1u : 0u) << step.what;
      EXPECT_TRUE(dp.sessions.at("b").initiation_sent) << step.what;
      EXPECT_TRUE(logged("sent WireGuard handshake initiation to candidates node=b")) << step.what;
      if (!got[0].empty()) latest = got[0][0];
    }
    co_await apply(steps[1].candidates);
    auto unchanged = co_await initiations();
    for (auto& got : unchanged) EXPECT_TRUE(got.empty()) << "an unchanged list sends nothing";

    // The newest initiation is a handshake of its own (a new sender index), and it completes.
    CO_ASSERT(latest.size() == wg::HANDSHAKE_INITIATION_SIZE);
    EXPECT_FALSE(std::equal(first[0][0].begin() + 4, first[0][0].begin() + 8, latest.begin() + 4));
    wg::Tunnel b_side(kb.priv, own.pub, 9);
    auto answer = decapsulate_all(b_side, latest, addr_of(dp.socket));
    CO_ASSERT(answer.size() == 1u && answer[0].kind == TunnelOutput::ToNetwork);
    handle_datagram(dp, answer[0].bytes, addr_of(s3));
    co_await flush_outbox(dp);
    EXPECT_EQ(dp.handshakes_done, 1u);
    CO_ASSERT((co_await drain(s3, 50ms)).size() == 1u);  // the keepalive that confirms it

    const std::vector<PeerPath> only_s1{direct(addr_of(s1))};
    co_await apply(only_s1);
    EXPECT_TRUE((co_await drain(s1, 50ms)).empty()) << "after the handshake a change sends nothing";
  }());
}

// A recorded initiation of the peer, replayed from another address once the peer's session was
// made anew, must not be answered: no response, no handshake, no log line, no path to the replayer.
TEST_F(DataPlaneTest, RecordedInitiationIsRefusedAfterTheSessionIsMadeAnew) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Keys own, ka, other;
    auto dp = make_plane(ex, "b", own);  // the larger id: it only answers
    auto sa = loopback_socket(ex), replayer = loopback_socket(ex);
    auto list = [&](const Keys& k) -> awaitable<void> {
      std::vector<PeerConfig> set_{peer("a", k, {direct(addr_of(sa))})};
      apply_peer_set(dp, std::move(set_));
      co_await flush_outbox(dp);
    };
    co_await list(ka);
    wg::Tunnel a_side(ka.priv, own.pub, 5);
    std::vector<std::uint8_t> buf(1500);
    auto r = a_side.encapsulate({}, buf);
    const std::vector<std::uint8_t> recorded(r.data.begin(), r.data.end());
    CO_ASSERT(recorded.size() == wg::HANDSHAKE_INITIATION_SIZE);
    handle_datagram(dp, recorded, addr_of(sa));
    co_await flush_outbox(dp);
    CO_ASSERT((co_await drain(sa, 50ms)).size() == 1u);
    CO_ASSERT(dp.handshakes_done == 1u);

    struct Remake {
      const char* what;
      std::function<awaitable<void>()> run;
    };
    const std::vector<Remake> remakes = {
        {"left the map and came back",
         [&]() -> awaitable<void> {
           std::vector<PeerConfig> none;
           apply_peer_set(dp, std::move(none));
           co_await flush_outbox(dp);
           co_await list(ka);
         }},
        {"expired",
         [&]() -> awaitable<void> {
           recreate_expired_session(dp, "a");
           co_return;
         }},
        {"key rotated away and back",
         [&]() -> awaitable<void> {
           co_await list(other);
           co_await list(ka);
         }},
    };
    for (const Remake& remake : remakes) {
      co_await remake.run();
      clear_lines();
      const auto before = dp.stats();
      handle_datagram(dp, recorded, addr_of(replayer));
      co_await flush_outbox(dp);
      EXPECT_TRUE((co_await drain(replayer, 50ms)).empty()) << remake.what;
      EXPECT_TRUE((co_await drain(sa, 20ms)).empty()) << remake.what;
      EXPECT_EQ(dp.stats(), before) << remake.what;
      EXPECT_FALSE(logged("WireGuard handshake established")) << remake.what;
      EXPECT_FALSE(dp.sessions.at("a").active_path.has_value()) << remake.what;
      EXPECT_FALSE(dp.sessions.at("a").handshake_established) << remake.what;
    }
    // The peer itself goes on: its next initiation is answered.
    r = a_side.initiate_new_handshake(buf);
    handle_datagram(dp, std::vector<std::uint8_t>(r.data.begin(), r.data.end()), addr_of(sa));
    co_await flush_outbox(dp);
    EXPECT_EQ((co_await drain(sa, 50ms)).size(), 1u);
    EXPECT_EQ(dp.handshakes_done, 2u);
  }());
}

// Under load an initiation without a valid MAC2 is answered with a cookie reply on its own arrival
// path alone: it moves no path, counts no handshake, and is counted as a datagram sent. A peer that
// takes the cookie completes its handshake under load.
TEST_F(DataPlaneTest, CookieRepliesGoOnlyWhereTheInitiationCameFrom) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Keys own, ka;
    auto relay_sock = loopback_socket(ex);
    auto dp = make_plane(ex, "b", own, addr_of(relay_sock));
    auto sa = loopback_socket(ex), flooder = loopback_socket(ex), framer = loopback_socket(ex);
    {
      std::vector<PeerConfig> set_{peer("a", ka, {direct(addr_of(sa))})};
      apply_peer_set(dp, std::move(set_));
      co_await flush_outbox(dp);
    }
    // Initiations that pass MAC1 but come from a key nobody listed.
    wg::Tunnel stranger(Keys().priv, own.pub, 3);
    std::vector<std::uint8_t> buf(1500);
    auto bogus = [&] {
      auto r = stranger.initiate_new_handshake(buf);
      return std::vector<std::uint8_t>(r.data.begin(), r.data.end());
    };
    for (std::uint32_t i = 0; i < wg::UNDER_LOAD_RATE + 20; ++i) {
      handle_datagram(dp, bogus(), addr_of(flooder));
      co_await flush_outbox(dp);
    }
    CO_ASSERT(dp.handshake_guard->under_load(std::chrono::steady_clock::now()));
    auto replies = co_await drain(flooder, 50ms);
    EXPECT_GE(replies.size(), 1u);
    EXPECT_LE(replies.size(), wg::SOURCE_BURST + 1u) << "within the source's share";
    for (auto& d : replies) EXPECT_EQ(d.size(), wg::COOKIE_REPLY_SIZE);
    EXPECT_EQ(dp.encrypted, replies.size());
    EXPECT_FALSE(dp.sessions.at("a").active_path.has_value());
    EXPECT_EQ(dp.handshakes_done, 0u);
    EXPECT_TRUE((co_await drain(sa, 20ms)).empty());

    // In a relay frame, sent from anywhere: the reply is a frame back to that address, not to the relay.
    handle_datagram(dp, build_relay_data(ka.pub, own.pub, bogus()), addr_of(framer));
    co_await flush_outbox(dp);
    auto framed = co_await drain(framer, 50ms);
    CO_ASSERT(framed.size() == 1u);
    auto frame = parse_relay_frame(framed[0]);
    CO_ASSERT(frame);
    EXPECT_EQ(frame->source_key, own.pub);
    EXPECT_EQ(frame->destination_key, ka.pub);
    EXPECT_EQ(frame->payload.size(), wg::COOKIE_REPLY_SIZE);
    EXPECT_TRUE((co_await drain(relay_sock, 20ms)).empty());
    EXPECT_FALSE(dp.sessions.at("a").active_path.has_value());

    // The genuine peer: a cookie reply first, then its initiation with MAC2 is answered.
    wg::Tunnel a_side(ka.priv, own.pub, 5);
    auto r = a_side.encapsulate({}, buf);
    handle_datagram(dp, std::vector<std::uint8_t>(r.data.begin(), r.data.end()), addr_of(sa));
    co_await flush_outbox(dp);
    auto cookie = co_await drain(sa, 50ms);
    CO_ASSERT(cookie.size() == 1u && cookie[0].size() == wg::COOKIE_REPLY_SIZE);
    EXPECT_FALSE(dp.sessions.at("a").active_path.has_value());
    CO_ASSERT(a_side.decapsulate(cookie[0], buf).kind == wg::TunnResult::Kind::Done);
    r = a_side.initiate_new_handshake(buf);
    handle_datagram(dp, std::vector<std::uint8_t>(r.data.begin(), r.data.end()), addr_of(sa));
    co_await flush_outbox(dp);
    auto response = co_await drain(sa, 50ms);
    CO_ASSERT(response.size() == 1u);
    EXPECT_EQ(response[0].size(), wg::HANDSHAKE_RESPONSE_SIZE);
    EXPECT_EQ(dp.handshakes_done, 1u);
    EXPECT_EQ(dp.sessions.at("a").active_path, direct(addr_of(sa)));
  }());
}

// To the engine an empty datagram asks for packets it held back; one from the network must not release
// them. Here the responder holds a packet after the initiator's first data message confirmed the
// session, until its next timer run: a zero-byte datagram from anyone in that window must not get it,
// nor become the peer's path.
TEST_F(DataPlaneTest, AnEmptyDatagramReleasesNothing) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Keys own, ka;
    auto dp = make_plane(ex, "b", own);  // the responder
    auto sa = loopback_socket(ex), stranger = loopback_socket(ex);
    {
      std::vector<PeerConfig> set_{peer("a", ka, {direct(addr_of(sa))}, "100.64.0.1")};
      apply_peer_set(dp, std::move(set_));
      co_await flush_outbox(dp);
    }
    wg::Tunnel a_side(ka.priv, own.pub, 5);
    std::vector<std::uint8_t> buf(1500);
    auto packet_to = [](std::uint8_t last) {
      std::vector<std::uint8_t> p(40, 0);
      p[0] = 0x45;
      p[3] = 40;
      p[16] = 100, p[17] = 64, p[18] = 0, p[19] = last;
      return p;
    };
    const auto p = packet_to(2), q = packet_to(1);
    auto r = a_side.encapsulate(p, buf);  // the initiation; p is held back
    handle_datagram(dp, std::vector<std::uint8_t>(r.data.begin(), r.data.end()), addr_of(sa));
    co_await flush_outbox(dp);
    auto response = co_await drain(sa, 50ms);
    CO_ASSERT(response.size() == 1u);
    handle_tun_packet(dp, q);  // before confirmation: held back
    co_await flush_outbox(dp);
    r = a_side.decapsulate(response[0], buf);
    CO_ASSERT(r.kind == wg::TunnResult::Kind::WriteToNetwork &&
              r.data.size() == p.size() + wg::DATA_OVERHEAD);
    handle_datagram(dp, std::vector<std::uint8_t>(r.data.begin(), r.data.end()), addr_of(sa));
    co_await flush_outbox(dp);
    EXPECT_EQ(dp.decrypted, 1u);
    const auto sent = dp.encrypted;

    handle_datagram(dp, std::vector<std::uint8_t>(), addr_of(stranger));

    co_await flush_outbox(dp);
    EXPECT_TRUE((co_await drain(stranger, 50ms)).empty());
    EXPECT_EQ(dp.sessions.at("a").active_path, direct(addr_of(sa)));
    EXPECT_EQ(dp.encrypted, sent);
    // The timer run releases it, to the peer.
    run_tick(dp);
    co_await flush_outbox(dp);
    auto released = co_await drain(sa, 50ms);
    CO_ASSERT(released.size() == 1u);
    r = a_side.decapsulate(released[0], buf);
    CO_ASSERT(r.kind == wg::TunnResult::Kind::WriteToTunnelV4);
    EXPECT_EQ(std::vector<std::uint8_t>(r.data.begin(), r.data.end()), q);
  }());
}

// After a long idle the session's keys are too old to use: the first packet, however small, makes the
// engine answer with a handshake initiation, which must fit the buffer and go out with that packet.
TEST(EncapsulatePacket, TheFirstSmallPacketAfterALongIdleGoesOutAsAnInitiationAtOnce) {
  ASSERT_GE(sodium_init(), 0);
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  wg::Clock clock = [now] { return *now; };
  Keys ka, kb;
  wg::Tunnel a(ka.priv, kb.pub, 1, clock), b(kb.priv, ka.pub, 2, clock);
  const SocketAddr from = *parse_socket_addr("127.0.0.1:9");
  auto handshake_from_a = [&](const Bytes& init) {
    auto resp = decapsulate_all(b, init, from);
    EXPECT_EQ(resp.size(), 1u);
    return decapsulate_all(a, resp.at(0).bytes, from);
  };
  auto first = initiate_handshake(a);
  ASSERT_TRUE(first);
  auto confirm = handshake_from_a(*first);
  ASSERT_EQ(confirm.size(), 1u);
  EXPECT_TRUE(decapsulate_all(b, confirm[0].bytes, from).empty());

  Bytes ping(84, 0);  // an ICMP echo request: 20 + 8 + 56 bytes
  ping[0] = 0x45;
  ping[3] = 84;
  ASSERT_EQ(encapsulate_packet(a, ping)->size(), ping.size() + wg::DATA_OVERHEAD);
  *now += 200s;
  auto datagram = encapsulate_packet(a, ping);
  ASSERT_TRUE(datagram);
  ASSERT_EQ(datagram->size(), wg::HANDSHAKE_INITIATION_SIZE);
  // The ping was held back and comes with the end of that handshake.
  auto released = handshake_from_a(*datagram);
  ASSERT_EQ(released.size(), 1u);
  auto at_b = decapsulate_all(b, released[0].bytes, from);
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_b[0].kind, TunnelOutput::ToTunnel);
  EXPECT_EQ(at_b[0].bytes, ping);
}

TEST_F(DataPlaneTest, RelayTargetsGoToTheConfiguredRelay) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Keys own, kb;
    auto relay_sock = loopback_socket(ex), listed = loopback_socket(ex);
    for (bool configured : {true, false}) {
      auto dp = make_plane(ex, "a", own, configured ? std::optional(addr_of(relay_sock)) : std::nullopt);
      {
        std::vector<PeerConfig> set_{peer("b", kb, {relay(addr_of(listed))})};
        apply_peer_set(dp, std::move(set_));
        co_await flush_outbox(dp);
      }
      auto at_relay = co_await drain(relay_sock, 50ms);
      auto at_listed = co_await drain(listed, 50ms);
      auto& got = configured ? at_relay : at_listed;
      EXPECT_EQ((configured ? at_listed : at_relay).size(), 0u);
      CO_ASSERT(got.size() == 1u);
      auto frame = parse_relay_frame(got[0]);
      CO_ASSERT(frame);
      EXPECT_EQ(frame->source_key, own.pub);
      EXPECT_EQ(frame->destination_key, kb.pub);
      EXPECT_EQ(frame->payload.size(), wg::HANDSHAKE_INITIATION_SIZE);
    }
  }());
}

TEST_F(DataPlaneTest, DatagramsFromUnknownSendersAreCountedAsDropped) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Keys own, kb, kc, stranger;
    auto dp = make_plane(ex, "z", own);  // larger id: sends nothing itself
    auto from = *parse_socket_addr("127.0.0.1:9");
    handle_datagram(dp, std::vector<std::uint8_t>(3, 1), from);
    co_await flush_outbox(dp);
    EXPECT_EQ(dp.dropped, 1u) << "no session";

    {
      std::vector<PeerConfig> set_{peer("b", kb, {})};
      apply_peer_set(dp, std::move(set_));
      co_await flush_outbox(dp);
    }
    handle_datagram(dp, std::vector<std::uint8_t>(3, 1), from);
    co_await flush_outbox(dp);
    EXPECT_EQ(dp.dropped, 1u) << "exactly one session takes a direct datagram from anywhere";
    std::vector<std::uint8_t> junk{1, 2, 3};
    auto frame = build_relay_data(stranger.pub, own.pub, junk);
    handle_datagram(dp, frame, from);
    co_await flush_outbox(dp);
    EXPECT_EQ(dp.dropped, 2u) << "the single-session rule is for direct datagrams only";

    {
      std::vector<PeerConfig> set_{peer("b", kb, {}), peer("c", kc, {})};
      apply_peer_set(dp, std::move(set_));
      co_await flush_outbox(dp);
    }
    handle_datagram(dp, std::vector<std::uint8_t>(), from);
    co_await flush_outbox(dp);
    EXPECT_EQ(dp.dropped, 3u);
    EXPECT_EQ(dp.encrypted, 0u);
  }());
}

TEST_F(DataPlaneTest, TunPacketsThatCannotGoAnywhereAreDroppedQuietly) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Keys own, kb;
    auto dp = make_plane(ex, "a", own);
    auto sb = loopback_socket(ex);
    {
      std::vector<PeerConfig> set_{peer("b", kb, {direct(addr_of(sb))}, "100.64.0.2")};
      apply_peer_set(dp, std::move(set_));
      co_await flush_outbox(dp);
    }
    co_await drain(sb, 30ms);
    std::vector<std::uint8_t> v4(40, 0);
    v4[0] = 0x45;
    v4[16] = 100, v4[17] = 64, v4[18] = 0, v4[19] = 2;
    auto v6 = v4;
    v6[0] = 0x60;
    std::vector<std::uint8_t> short_packet(v4.begin(), v4.begin() + 19);
    for (auto* p : {&short_packet, &v6, &v4}) handle_tun_packet(dp, *p);  // v4: no handshake yet
    co_await flush_outbox(dp);
    EXPECT_EQ((co_await drain(sb, 50ms)).size(), 0u);
    EXPECT_EQ(dp.encrypted, 1u) << "only the initiation";
  }());
}

// The exit choice and the mesh table follow the peer sets: the candidates' addresses counted across
// sessions (two may share one), mesh addresses by their canonical text only, the exit by its text.
TEST(ExitChoice, FollowsTheCandidatesAndMeshAddressesOfEveryPeerSet) {
  ASSERT_GE(sodium_init(), 0);
  asio::io_context io;
  Keys own, ke, ke2, kb, kc;
  DataPlaneInit init;
  init.node_id = "z";  // the peers initiate: no Diffie-Hellman work here
  init.exit_node = "100.64.0.9";
  init.static_private = SecretKey32(own.priv);
  init.static_public = own.pub;
  DataPlane dp(loopback_socket(io.get_executor()), std::move(init));
  auto to = [](const char* text) { return *parse_socket_addr(text); };
  auto choose = [&](const char* dst) { return choose_exit_peer(dp, *parse_ip_addr(dst)); };
  const std::optional<std::string> none, exit = "e";
  std::vector<PeerConfig> set{
      peer("e", ke, {direct(to("198.51.100.20:1")), relay(to("203.0.113.5:3478"))}, "100.64.0.9"),
      peer("b", kb,
           {direct(to("192.0.2.50:4000")), direct(to("192.0.2.50:4001")), direct(to("[2001:db8::1]:1"))},
           "100.64.0.02"),
      peer("c", kc, {direct(to("192.0.2.50:5000"))}, "100.64.0.3")};
  apply_peer_set(dp, set);
  for (const char* dst : {"198.51.100.20", "203.0.113.5", "192.0.2.50"}) EXPECT_EQ(choose(dst), none) << dst;
  EXPECT_EQ(choose("8.8.8.8"), exit);
  EXPECT_EQ(choose("32.1.13.184"), exit) << "an IPv6 candidate is not counted";
  EXPECT_EQ(dp.by_mesh_ip.size(), 2u) << "100.64.0.02 is no packet's address text";
  EXPECT_EQ(dp.by_mesh_ip.at(*canonical_ipv4("100.64.0.3")), "c");

  // b moves: 192.0.2.50 stays c's.
  set[1].candidates = {direct(to("192.0.2.60:1"))};
  apply_peer_set(dp, set);
  EXPECT_EQ(choose("192.0.2.50"), none);
  EXPECT_EQ(choose("192.0.2.60"), none);
  // c leaves; the exit rotates its key, which keeps its candidates counted once.
  set[0].public_key = ke2.pub;
  apply_peer_set(dp, {set[0], set[1]});
  EXPECT_EQ(choose("192.0.2.50"), exit);
  EXPECT_EQ(choose("198.51.100.20"), none);
  set[0].candidates = {};
  apply_peer_set(dp, {set[0], set[1]});
  EXPECT_EQ(choose("198.51.100.20"), exit);

  apply_peer_set(dp, {});
  EXPECT_TRUE(dp.candidate_ipv4.empty());
  EXPECT_TRUE(dp.by_mesh_ip.empty());
  EXPECT_FALSE(dp.exit_entry);
  EXPECT_EQ(choose("8.8.8.8"), none);
}

// A list with more first initiations than one step sends: the rest follow in later steps, in list
// order, and a newer list decides afresh. A budget of nothing makes each step send one.
TEST_F(DataPlaneTest, FirstInitiationsBeyondOneStepFollowInLaterSteps) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Keys own;
    auto dp = make_plane(ex, "a", own);
    dp.step_budget = 0ns;
    auto sink = loopback_socket(ex);
    const std::size_t peers = 40;
    std::vector<PeerConfig> set;
    std::vector<Keys> keys(peers);
    auto id = [](std::size_t i) { return fmt::format("b{:04}", i); };
    for (std::size_t i = 0; i < keys.size(); ++i)
      set.push_back(peer(id(i), keys[i], {direct(addr_of(sink))}));
    auto count_sent = [&] {
      std::size_t n = 0;
      for (const auto& l : lines)
        if (l.find("sent WireGuard handshake initiation to candidates") != std::string::npos) ++n;
      return n;
    };
    auto due_ids = [&] {
      std::vector<std::string> ids;
      for (const auto& d : dp.initiations_due) ids.push_back(d.node_id);
      return ids;
    };

    apply_peer_set(dp, set);
    EXPECT_EQ(dp.encrypted, 1u);
    EXPECT_EQ(count_sent(), 1u);
    EXPECT_TRUE(dp.sessions.at(id(0)).initiation_sent);
    CO_ASSERT(dp.initiations_due.size() == peers - 1);
    for (std::size_t i = 1; i < peers; ++i) {
      EXPECT_EQ(dp.initiations_due.front().node_id, id(i));
      EXPECT_FALSE(dp.sessions.at(id(i)).initiation_sent);
      send_due_initiations(dp);
      EXPECT_EQ(dp.encrypted, i + 1);
      EXPECT_TRUE(dp.sessions.at(id(i)).initiation_sent);
    }
    EXPECT_TRUE(dp.initiations_due.empty());
    EXPECT_EQ(count_sent(), peers);
    co_await flush_outbox(dp);
    EXPECT_EQ((co_await drain(sink, 50ms)).size(), peers);

    // Listed again with a new candidate: every session calls for a fresh initiation. A shorter list
    // that comes before the rest went out leaves only its own sessions due, in its order.
    auto other = loopback_socket(ex);
    for (auto& p : set) p.candidates = {direct(addr_of(other))};
    apply_peer_set(dp, set);
    CO_ASSERT(dp.initiations_due.size() == peers - 1);
    std::vector<PeerConfig> shorter(set.begin(), set.begin() + 10);
    std::reverse(shorter.begin(), shorter.end());
    apply_peer_set(dp, shorter);
    EXPECT_EQ(dp.encrypted, peers + 2);  // b0000 again, then b0009 heads the shorter list
    std::vector<std::string> expected;
    for (std::size_t i = 8; i >= 1; --i) expected.push_back(id(i));
    EXPECT_EQ(due_ids(), expected);
    while (!dp.initiations_due.empty()) send_due_initiations(dp);
    EXPECT_EQ(dp.encrypted, peers + 10);
    co_await flush_outbox(dp);
  }());
}

// Two whole data planes in one process: bind, peer sets, a handshake, packets both ways, shutdown.
TEST_F(DataPlaneTest, TwoDataPlanesCarryPacketsAndReportTheirCounters) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Keys ka, kb;
    auto [tun_a_tx, tun_a_rx] = make_tun_channel(ex);
    auto [tun_b_tx, tun_b_rx] = make_tun_channel(ex);
    auto bind = [&](std::string id, const Keys& k, TunSender tun) {
      BindParams p;
      p.node_id = std::move(id);
      p.static_private = SecretKey32(k.priv);
      p.static_public = k.pub;
      p.tun_tx = std::move(tun);
      return bind_data_plane(std::move(p));
    };
    auto a = co_await bind("a", ka, std::move(tun_a_tx));
    auto b = co_await bind("b", kb, std::move(tun_b_tx));
    EXPECT_TRUE(a.local.ip.is_unspecified());
    auto lo = [](const SocketAddr& s) { return SocketAddr{IpAddr::v4(127, 0, 0, 1), s.port, 0, 0}; };
    PeerSet for_a{peer("b", kb, {direct(lo(b.local))}, "100.64.0.2")};
    PeerSet for_b{peer("a", ka, {direct(lo(a.local))}, "100.64.0.1")};
    a.peer_set_tx.send(std::move(for_a));
    b.peer_set_tx.send(std::move(for_b));

    std::vector<std::uint8_t> packet(60, 0);
    packet[0] = 0x45;
    packet[2] = 0, packet[3] = 60;                                      // total length
    packet[12] = 100, packet[13] = 64, packet[14] = 0, packet[15] = 1;  // from a's own mesh address
    packet[16] = 100, packet[17] = 64, packet[18] = 0, packet[19] = 2;
    // Packets before the handshake are dropped; keep offering until one comes through. When a's
    // first initiation reaches b before b has taken its own peer set, b drops it and a tries again
    // after the rekey timeout (5 s and up to 334 ms of jitter; seen in 2 of 105 runs): offer for 8 s.
    std::optional<std::vector<std::uint8_t>> got;
    for (int i = 0; i < 400 && !got; ++i) {
      DataPlaneCommand cmd{DataPlaneCommand::Packet{rt::one_packet_burst(packet)}};
      co_await a.command_tx.send(std::move(cmd));
      asio::steady_timer t(ex, 20ms);
      co_await t.async_wait(asio::use_awaitable);
      if (auto burst = tun_b_rx.try_receive(); burst && !(*burst)->empty())
        got.emplace((**burst)[0].begin(), (**burst)[0].end());
    }
    CO_ASSERT(got);
    EXPECT_EQ(*got, packet);

    // A datagram larger than the receive buffer is reported, not handled cut short.
    {
      auto stray = loopback_socket(ex);
      std::vector<std::uint8_t> big(3000, 0x42);
      co_await stray.async_send_to(asio::buffer(big), to_udp_endpoint(lo(b.local)), asio::use_awaitable);
      asio::steady_timer t(ex, 100ms);
      co_await t.async_wait(asio::use_awaitable);
      EXPECT_TRUE(logged(" WARN quellmar_agent::dataplane: udp recv error error=Message too long"));
    }

    auto sa = co_await shut_down(a);
    auto sb = co_await shut_down(b);
    CO_ASSERT(sa && sb);
    EXPECT_EQ(sa->handshakes_done, 1u);
    EXPECT_EQ(sb->handshakes_done, 1u);
    EXPECT_GE(sb->decrypted, 1u);
    EXPECT_GE(sa->encrypted, 2u);
    EXPECT_TRUE(a.task.finished());
    // The task let go of the TUN sender: the channel ends for its writer.
    EXPECT_EQ(co_await tun_a_rx.receive(), std::nullopt);
    // Its peer-set receiver is gone too: publications now fail at the sender.
    EXPECT_FALSE(a.peer_set_tx.send({}));
  }());
}

// Every source busy at once: junk datagrams, packets, republished peer sets and relay ticks. Not one
// datagram may be lost: each counts as dropped by the time a later datagram of the same sender order
// has been answered.
TEST_F(DataPlaneTest, NoDatagramIsLostWhileEverySourceIsBusy) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Keys ka, kb, kc;
    auto relay_sock = loopback_socket(ex), peer_sock = loopback_socket(ex), stranger = loopback_socket(ex);
    const std::vector<std::uint8_t> payload{'t', 'o', 'k'};
    BindParams p;
    p.node_id = "a";
    p.relay_payload = payload;
    p.relay = addr_of(relay_sock);
    p.static_private = SecretKey32(ka.priv);
    p.static_public = ka.pub;
    auto a = co_await bind_data_plane(std::move(p));
    const udp::endpoint to_a(asio::ip::address_v4::loopback(), a.local.port);

    // Two sessions, so a datagram from an unknown address is dropped; "a" initiates towards "b".
    const PeerSet set{peer("b", kb, {direct(addr_of(peer_sock))}), peer("c", kc, {})};
    a.peer_set_tx.send(PeerSet(set));
    auto initiation = co_await drain(peer_sock, 5000ms, 1);
    CO_ASSERT(initiation.size() == 1u);
    wg::Tunnel b_side(kb.priv, ka.pub, 7);
    auto answer = decapsulate_all(b_side, initiation[0], from_udp_endpoint(to_a));
    CO_ASSERT(answer.size() == 1u && answer[0].kind == TunnelOutput::ToNetwork);

    // Few enough that the socket's receive buffer holds them all even while the task is held up.
    constexpr std::uint64_t JUNK = 100;
    const std::vector<std::uint8_t> junk(10, 0xee), short_packet(19, 0x45);
    for (std::uint64_t i = 0; i < JUNK; ++i) {
      co_await stranger.async_send_to(asio::buffer(junk), to_a, asio::use_awaitable);
      DataPlaneCommand cmd{DataPlaneCommand::Packet{rt::one_packet_burst(short_packet)}};
      co_await a.command_tx.send(std::move(cmd));
      if (i % 20 == 0) a.peer_set_tx.send(PeerSet(set));
    }
    // The response goes out after every junk datagram; the keepalive that answers it proves that the
    // data plane has handled all of them.
    co_await peer_sock.async_send_to(asio::buffer(answer[0].bytes), to_a, asio::use_awaitable);
    auto keepalive = co_await drain(peer_sock, 5000ms, 1);
    CO_ASSERT(!keepalive.empty());
    EXPECT_EQ(keepalive[0][0], 4) << "a transport message";

    auto stats = co_await shut_down(a);
    CO_ASSERT(stats);
    EXPECT_EQ(stats->dropped, JUNK);
    EXPECT_EQ(stats->handshakes_done, 1u);

    // The bind's registration and at least the first tick's, all alike.
    auto registrations = co_await drain(relay_sock, 50ms);
    EXPECT_GE(registrations.size(), 2u);
    for (const auto& r : registrations) {
      EXPECT_EQ(r, build_relay_registration(ka.pub, payload));
    }
  }());
}

// The adapter's writer falls behind: it holds every burst it was given while the peer sends on.
// Nothing is lost on the way: the datagrams wait in the socket until the writer gives bursts back,
// then reach the adapter once and in order.
TEST_F(DataPlaneTest, AWriterThatFallsBehindLosesNoPacket) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Keys ka, kb;
    auto peer_sock = loopback_socket(ex);
    auto [tun_tx, tun_rx] = make_tun_channel(ex);
    BindParams p;
    p.node_id = "a";
    p.static_private = SecretKey32(ka.priv);
    p.static_public = ka.pub;
    p.tun_tx = std::move(tun_tx);
    auto a = co_await bind_data_plane(std::move(p));
    const udp::endpoint to_a(asio::ip::address_v4::loopback(), a.local.port);
    a.peer_set_tx.send(PeerSet{peer("b", kb, {direct(addr_of(peer_sock))}, "100.64.0.2")});

    auto initiation = co_await drain(peer_sock, 5000ms, 1);
    CO_ASSERT(initiation.size() == 1u);
    wg::Tunnel b_side(kb.priv, ka.pub, 7);
    auto answer = decapsulate_all(b_side, initiation[0], from_udp_endpoint(to_a));
    CO_ASSERT(answer.size() == 1u && answer[0].kind == TunnelOutput::ToNetwork);
    co_await peer_sock.async_send_to(asio::buffer(answer[0].bytes), to_a, asio::use_awaitable);
    auto keepalive = co_await drain(peer_sock, 5000ms, 1);
    CO_ASSERT(keepalive.size() == 1u);
    (void)decapsulate_all(b_side, keepalive[0], from_udp_endpoint(to_a));

    // Several times what the bursts between the data plane and the writer hold, few enough for the
    // socket's buffer.
    constexpr std::uint32_t COUNT = 300;
    std::vector<std::uint8_t> out(2048);
    for (std::uint32_t n = 0; n < COUNT; ++n) {
      std::vector<std::uint8_t> packet(100, 0);
      packet[0] = 0x45;
      packet[3] = 100;
      packet[12] = 100, packet[13] = 64, packet[14] = 0, packet[15] = 2;
      packet[16] = 100, packet[17] = 64, packet[18] = 0, packet[19] = 1;
      std::memcpy(&packet[20], &n, sizeof n);
      auto r = b_side.encapsulate(packet, out);
      CO_ASSERT(r.kind == wg::TunnResult::Kind::WriteToNetwork);
      co_await peer_sock.async_send_to(asio::buffer(r.data), to_a, asio::use_awaitable);
    }
    // The writer stalls, holding what it took...
    std::vector<rt::BurstHandle> held;
    for (int i = 0; i < 20; ++i) {
      while (auto burst = tun_rx.try_receive()) held.push_back(std::move(*burst));
      asio::steady_timer t(ex, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    // ... and then writes it all, and everything after.
    std::vector<std::uint32_t> got;
    auto take = [&](rt::BurstHandle& burst) {
      for (std::size_t i = 0; burst && i < burst->size(); ++i) {
        std::uint32_t n;
        std::memcpy(&n, (*burst)[i].data() + 20, sizeof n);
        got.push_back(n);
      }
    };
    for (auto& burst : held) take(burst);
    held.clear();
    for (int i = 0; i < 300 && got.size() < COUNT; ++i) {
      while (auto burst = tun_rx.try_receive()) take(*burst);
      asio::steady_timer t(ex, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    std::vector<std::uint32_t> expected(COUNT);
    for (std::uint32_t n = 0; n < COUNT; ++n) expected[n] = n;
    EXPECT_EQ(got, expected);

    auto stats = co_await shut_down(a);
    CO_ASSERT(stats);
    EXPECT_EQ(stats->decrypted, COUNT);
  }());
}

}  // namespace
}  // namespace quellmar::dataplane

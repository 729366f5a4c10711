// The data plane's sessions, datagram dispatch and task, over real loopback sockets in one process.
#include "dataplane/data_plane.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dataplane/relay_frame.h"
#include "dataplane/wg_sessions.h"
#include "rt/log.h"
#include "rt/runtime.h"
#include "rt/udp_endpoint.h"
#include "wg/tunnel.h"

namespace quellmar::dataplane {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// gtest's ASSERT_* return from the function, which a coroutine cannot do.
#define CO_ASSERT(cond)                        \
  do {                                         \
    if (!(cond)) {                             \
      ADD_FAILURE() << "assertion: " << #cond; \
      co_return;                               \
    }                                          \
  } while (0)

struct Keys {
  Key32 priv{}, pub{};
  Keys() {
    randombytes_buf(priv.data(), priv.size());
    pub = wg::public_key_from_private(priv);
  }
};

udp::socket loopback_socket(asio::any_io_executor ex) {
  udp::socket s(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return s;
}

SocketAddr addr_of(const udp::socket& s) { return from_udp_endpoint(s.local_endpoint()); }

DataPlane make_plane(asio::any_io_executor ex, std::string node_id, const Keys& k,
                     std::optional<SocketAddr> relay = {}, std::optional<TunSender> tun = {}) {
  DataPlaneInit init{std::move(node_id),  {'t', 'o', 'k'}, std::nullopt,  relay,
                     SecretKey32(k.priv), k.pub,           std::move(tun)};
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
        co_await apply_peer_set(dp, std::move(set_));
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
      co_await apply_peer_set(dp, std::move(set_));
    }
    EXPECT_EQ(dp.sessions.size(), 2u);
    EXPECT_FALSE(dp.sessions.contains("a"));
    EXPECT_EQ(dp.next_index, 2u);
    EXPECT_FALSE(dp.sessions.at("b").initiation_sent);
    EXPECT_TRUE(dp.sessions.at("c").initiation_sent);
    EXPECT_EQ(dp.by_mesh_ip.at("100.64.0.2"), "b");
    EXPECT_EQ(dp.by_addr.at(ac), "c");
    EXPECT_EQ((co_await drain(sc, 50ms)).size(), 1u);

    // Candidates arrive for b: the initiation goes out in that update. c is unchanged: nothing new.
    {
      std::vector<PeerConfig> set_{peer("b", kb, {direct(ab)}, "100.64.0.2"),
                                   peer("c", kc, {direct(ac)}, "100.64.0.3")};
      co_await apply_peer_set(dp, std::move(set_));
    }
    EXPECT_EQ((co_await drain(sb, 50ms)).size(), 1u);
    EXPECT_EQ((co_await drain(sc, 50ms)).size(), 0u);

    // Key rotation for c with a new mesh address: new tunnel and index, only the new key known,
    // the old mesh address kept.
    {
      std::vector<PeerConfig> set_{peer("b", kb, {direct(ab)}, "100.64.0.2"),
                                   peer("c", kc2, {direct(ac)}, "100.64.0.9")};
      co_await apply_peer_set(dp, std::move(set_));
    }
    EXPECT_TRUE(logged("peer key rotated; session recreated node=c"));
    EXPECT_EQ(dp.next_index, 3u);
    EXPECT_FALSE(dp.by_key.contains(kc.pub));
    EXPECT_EQ(dp.by_key.at(kc2.pub), "c");
    EXPECT_EQ(dp.sessions.at("c").mesh_ip, "100.64.0.3");
    EXPECT_FALSE(dp.by_mesh_ip.contains("100.64.0.9"));
    EXPECT_EQ((co_await drain(sc, 50ms)).size(), 1u) << "a fresh initiation after the rotation";

    // An empty set removes every session and every table entry; indices are not given back.
    {
      std::vector<PeerConfig> set_{};
      co_await apply_peer_set(dp, std::move(set_));
    }
    EXPECT_TRUE(dp.sessions.empty());
    EXPECT_TRUE(dp.by_key.empty());
    EXPECT_TRUE(dp.by_addr.empty());
    EXPECT_TRUE(dp.by_mesh_ip.empty());
    {
      std::vector<PeerConfig> set_{peer("b", kb, {})};
      co_await apply_peer_set(dp, std::move(set_));
    }
    EXPECT_EQ(dp.next_index, 4u);
  }());
}

TEST_F(DataPlaneTest, CandidateOrderChangeReinitiatesOnlyBeforeTheHandshake) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Keys own, kb;
    auto dp = make_plane(ex, "a", own);
    auto s1 = loopback_socket(ex), s2 = loopback_socket(ex);
    std::vector<PeerPath> one{direct(addr_of(s1)), direct(addr_of(s2))};
    std::vector<PeerPath> two{direct(addr_of(s2)), direct(addr_of(s1))};
    {
      std::vector<PeerConfig> set_{peer("b", kb, one)};
      co_await apply_peer_set(dp, std::move(set_));
    }
    EXPECT_EQ((co_await drain(s1, 50ms)).size(), 1u);
    EXPECT_EQ((co_await drain(s2, 50ms)).size(), 1u);
    EXPECT_EQ(dp.encrypted, 2u) << "one count per target";
    {
      std::vector<PeerConfig> set_{peer("b", kb, two)};
      co_await apply_peer_set(dp, std::move(set_));
    }
    // Reordered candidates count as a change: the flag is cleared for a new first initiation. The
    // engine gives none while its own handshake is still under way (its retry goes to the new
    // candidates), so the flag stays clear and the next update tries again.
    EXPECT_FALSE(dp.sessions.at("b").initiation_sent);
    EXPECT_EQ((co_await drain(s1, 50ms)).size(), 0u);
    {
      std::vector<PeerConfig> set_{peer("b", kb, two)};
      co_await apply_peer_set(dp, std::move(set_));
    }
    EXPECT_FALSE(dp.sessions.at("b").initiation_sent) << "unchanged list, handshake still under way";
    dp.sessions.at("b").handshake_established = true;
    {
      std::vector<PeerConfig> set_{peer("b", kb, one)};
      co_await apply_peer_set(dp, std::move(set_));
    }
    EXPECT_EQ((co_await drain(s1, 50ms)).size(), 0u);
    EXPECT_FALSE(dp.sessions.at("b").initiation_sent)
        << "after the handshake a change leaves the flag as it was";
  }());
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
        co_await apply_peer_set(dp, std::move(set_));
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
    co_await handle_datagram(dp, std::vector<std::uint8_t>(3, 1), from);
    EXPECT_EQ(dp.dropped, 1u) << "no session";

    {
      std::vector<PeerConfig> set_{peer("b", kb, {})};
      co_await apply_peer_set(dp, std::move(set_));
    }
    co_await handle_datagram(dp, std::vector<std::uint8_t>(3, 1), from);
    EXPECT_EQ(dp.dropped, 1u) << "exactly one session takes a direct datagram from anywhere";
    std::vector<std::uint8_t> junk{1, 2, 3};
    auto frame = build_relay_data(stranger.pub, own.pub, junk);
    co_await handle_datagram(dp, frame, from);
    EXPECT_EQ(dp.dropped, 2u) << "the single-session rule is for direct datagrams only";

    {
      std::vector<PeerConfig> set_{peer("b", kb, {}), peer("c", kc, {})};
      co_await apply_peer_set(dp, std::move(set_));
    }
    co_await handle_datagram(dp, std::vector<std::uint8_t>(), from);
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
      co_await apply_peer_set(dp, std::move(set_));
    }
    co_await drain(sb, 30ms);
    std::vector<std::uint8_t> v4(40, 0);
    v4[0] = 0x45;
    v4[16] = 100, v4[17] = 64, v4[18] = 0, v4[19] = 2;
    auto v6 = v4;
    v6[0] = 0x60;
    std::vector<std::uint8_t> short_packet(v4.begin(), v4.begin() + 19);
    for (auto* p : {&short_packet, &v6, &v4}) co_await handle_tun_packet(dp, *p);  // v4: no handshake yet
    EXPECT_EQ((co_await drain(sb, 50ms)).size(), 0u);
    EXPECT_EQ(dp.encrypted, 1u) << "only the initiation";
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
    packet[2] = 0, packet[3] = 60;  // total length
    packet[16] = 100, packet[17] = 64, packet[18] = 0, packet[19] = 2;
    // Packets before the handshake are dropped; keep offering until one comes through. When a's
    // first initiation reaches b before b has taken its own peer set, b drops it and a tries again
    // after the rekey timeout (5 s and up to 334 ms of jitter; seen in 2 of 105 runs): offer for 8 s.
    std::optional<std::vector<std::uint8_t>> got;
    for (int i = 0; i < 400 && !got; ++i) {
      DataPlaneCommand cmd{DataPlaneCommand::Packet{packet}};
      co_await a.command_tx.send(std::move(cmd));
      asio::steady_timer t(ex, 20ms);
      co_await t.async_wait(asio::use_awaitable);
      got = tun_b_rx.try_receive();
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

    auto stop = [&](BoundDataPlane& dp) -> awaitable<std::optional<DataPlaneStats>> {
      auto [tx, rx] = rt::make_oneshot<DataPlaneStats>(ex);
      DataPlaneCommand cmd{DataPlaneCommand::Shutdown{std::move(tx)}};
      co_await dp.command_tx.send(std::move(cmd));
      auto stats = co_await rx.receive();
      co_await dp.task.wait();
      co_return stats;
    };
    auto sa = co_await stop(a);
    auto sb = co_await stop(b);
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
    auto answer = decapsulate_all(b_side, initiation[0]);
    CO_ASSERT(answer.size() == 1u && answer[0].kind == TunnelOutput::ToNetwork);

    // Few enough that the socket's receive buffer holds them all even while the task is held up.
    constexpr std::uint64_t JUNK = 100;
    const std::vector<std::uint8_t> junk(10, 0xee), short_packet(19, 0x45);
    for (std::uint64_t i = 0; i < JUNK; ++i) {
      co_await stranger.async_send_to(asio::buffer(junk), to_a, asio::use_awaitable);
      DataPlaneCommand cmd{DataPlaneCommand::Packet{short_packet}};
      co_await a.command_tx.send(std::move(cmd));
      if (i % 20 == 0) a.peer_set_tx.send(PeerSet(set));
    }
    // The response goes out after every junk datagram; the keepalive that answers it proves that the
    // data plane has handled all of them.
    co_await peer_sock.async_send_to(asio::buffer(answer[0].bytes), to_a, asio::use_awaitable);
    auto keepalive = co_await drain(peer_sock, 5000ms, 1);
    CO_ASSERT(!keepalive.empty());
    EXPECT_EQ(keepalive[0][0], 4) << "a transport message";

    auto [tx, rx] = rt::make_oneshot<DataPlaneStats>(ex);
    DataPlaneCommand stop{DataPlaneCommand::Shutdown{std::move(tx)}};
    co_await a.command_tx.send(std::move(stop));
    auto stats = co_await rx.receive();
    co_await a.task.wait();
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

}  // namespace
}  // namespace quellmar::dataplane

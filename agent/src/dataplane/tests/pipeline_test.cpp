// The data plane with its sealing and opening on worker threads: every packet arrives once and in
// order, both ways, whatever else happens between the batches; driven step by step over loopback
// sockets against a tunnel of the test's own.
#include "dataplane/pipeline.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dataplane/data_plane.h"
#include "dataplane/relay_frame.h"
#include "dataplane/segmentation.h"
#include "dataplane/tests/test_support.h"
#include "dataplane/wg_sessions.h"
#include "rt/runtime.h"
#include "rt/udp_endpoint.h"
#include "wg/tunnel.h"

namespace quellmar::dataplane {
namespace {

namespace asio = boost::asio;
using namespace test_support;
using asio::awaitable;
using asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Packet = std::vector<std::uint8_t>;

awaitable<std::vector<Packet>> receive_all(udp::socket& s, std::chrono::milliseconds wait) {
  std::vector<Packet> got;
  for (;;) {
    Packet buf(4096);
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
}

// An IPv4 packet of `len` bytes from `src` to `dst` (last bytes of 100.64.0.x), numbered by `n`.
Packet ipv4(std::size_t len, std::uint8_t src, std::uint8_t dst, std::uint32_t n) {
  Packet p(len, static_cast<std::uint8_t>(n * 7));
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<std::uint8_t>(len >> 8), p[3] = static_cast<std::uint8_t>(len);
  p[9] = 17;
  p[12] = 100, p[13] = 64, p[14] = 0, p[15] = src;
  p[16] = 100, p[17] = 64, p[18] = 0, p[19] = dst;
  for (int i = 0; i < 4; ++i) p[20 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return p;
}

// The agent "a" (the initiator) with a pipeline of `workers`, and the peer "b" as a bare tunnel of
// the test's own on a socket of its own, reached directly or (`relay`) in relay frames to that
// socket; the handshake done.
struct Pair {
  Keys ka, kb;
  udp::socket b_socket;
  bool relay = false;
  std::unique_ptr<DataPlane> a;
  std::optional<TunReceiver> tun_rx;
  std::unique_ptr<wg::Tunnel> b;
  Packet buf = Packet(2048);

  explicit Pair(asio::any_io_executor ex, bool via_relay = false)
      : b_socket(loopback_socket(ex)), relay(via_relay) {}

  SocketAddr b_addr() const { return addr_of(b_socket); }

  // What a's datagram to b carries, the relay frame's header taken off.
  Packet unframed(const Packet& d) const {
    if (!relay) return d;
    auto f = parse_relay_frame(d);
    EXPECT_TRUE(f && f->source_key == ka.pub && f->destination_key == kb.pub);
    return f ? Packet(f->payload.begin(), f->payload.end()) : Packet{};
  }
  // A datagram from b as it reaches a.
  Packet framed(std::span<const std::uint8_t> d) const {
    return relay ? build_relay_data(kb.pub, ka.pub, d) : Packet(d.begin(), d.end());
  }

  awaitable<bool> start(unsigned workers) {
    auto ex = co_await asio::this_coro::executor;
    auto [tun_tx, rx] = make_tun_channel(ex);
    tun_rx.emplace(std::move(rx));
    DataPlaneInit init{"a", {}, std::nullopt, std::nullopt, SecretKey32(ka.priv), ka.pub, std::move(tun_tx),
                       {}};
    a = std::make_unique<DataPlane>(loopback_socket(ex), std::move(init));
    enable_pipeline(*a, workers);
    b = std::make_unique<wg::Tunnel>(kb.priv, ka.pub, 9);
    const PeerPath path{relay ? PeerPath::Relay : PeerPath::Direct, b_addr()};
    apply_peer_set(*a, {PeerConfig{"b", "100.64.0.2", {path}, kb.pub}});
    // With workers, the initiation is computed there: the task's next turn sends it.
    drain_handshakes(*a);
    co_await flush_outbox(*a);
    auto init_msg = co_await receive_all(b_socket, 100ms);
    if (init_msg.size() != 1) co_return false;
    auto r = b->decapsulate(unframed(init_msg[0]), buf);
    if (r.kind != wg::TunnResult::Kind::WriteToNetwork) co_return false;
    handle_datagram(*a, framed(r.data), b_addr());
    co_await flush_outbox(*a);
    auto keepalive = co_await receive_all(b_socket, 100ms);
    if (keepalive.size() != 1) co_return false;
    co_return b->decapsulate(unframed(keepalive[0]), buf).kind == wg::TunnResult::Kind::Done &&
        a->sessions.at("b").handshake_established;
  }

  // What the adapter would be written, in order: the packets of the bursts on the TUN channel.
  std::vector<Packet> adapter_packets() {
    std::vector<Packet> got;
    while (auto burst = tun_rx->try_receive()) {
      if (!*burst) continue;
      for (std::size_t i = 0; i < (*burst)->size(); ++i)
        if (!(**burst)[i].empty()) got.emplace_back((**burst)[i].begin(), (**burst)[i].end());
    }
    return got;
  }
};

// A TCP/IPv4 packet of `payload` bytes as the adapter hands it over with segmentation offload: a's
// own address to b's, checksum left to the device.
Packet large_tcp(std::size_t payload, std::uint32_t seq) {
  Packet p(40 + payload);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8), p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64, p[9] = 6;
  p[12] = 100, p[13] = 64, p[14] = 0, p[15] = 1;
  p[16] = 100, p[17] = 64, p[18] = 0, p[19] = 2;
  p[20] = 0x1f, p[21] = 0x90, p[22] = 0xc0, p[23] = 0x01;
  for (int i = 0; i < 4; ++i) p[24 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
  p[32] = 5 << 4, p[33] = 0x18;
  for (std::size_t i = 40; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 13 + seq);
  return p;
}

class PipelineTest : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
  rt::Runtime rt{2};
};

TEST_P(PipelineTest, PacketsFromTheAdapterLeaveSealedOnceAndInOrder) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Pair p(ex);
    CO_ASSERT(co_await p.start(GetParam()));
    std::vector<Packet> sent;
    // Several batches' worth, handed over at every size the loop uses: one at a time, and many.
    for (std::uint32_t n = 0; n < 600; ++n) {
      sent.push_back(ipv4(40 + (n * 37) % 1200, 1, 2, n));
      handle_tun_packet(*p.a, sent.back());
      if (n % 50 == 49 || n < 3) {
        hand_over_outbox(*p.a);
        co_await flush_outbox(*p.a);
      }
    }
    hand_over_outbox(*p.a);
    wait_for_sent(*p.a);
    co_await flush_outbox(*p.a);
    CO_ASSERT(p.a->pipeline->sealing.empty());
    auto datagrams = co_await receive_all(p.b_socket, 200ms);
    CO_ASSERT(datagrams.size() == sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      auto r = p.b->decapsulate(datagrams[i], p.buf);
      CO_ASSERT(r.kind == wg::TunnResult::Kind::WriteToTunnelV4);
      EXPECT_EQ(Packet(r.data.begin(), r.data.end()), sent[i]) << "packet " << i;
    }
    EXPECT_EQ(p.a->encrypted, 2 + sent.size()) << "the initiation and the keepalive first";
  }());
}

TEST_P(PipelineTest, LargePacketsAreCutIntoTheSegmentsTheyStandForDirectlyAndThroughTheRelay) {
  for (bool via_relay : {false, true}) {
    SCOPED_TRACE(via_relay ? "through the relay" : "directly");
    rt.block_on([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      Pair p(ex, via_relay);
      CO_ASSERT(co_await p.start(GetParam()));
      const PacketOffload tso{1228, true, 20, 16, false};
      std::vector<Packet> large, expected;
      for (std::uint32_t n = 0; n < 12; ++n)
        large.push_back(large_tcp(1228 * (1 + n * 5) + n * 17, n * 100000));
      Packet work(1500);
      for (auto& packet : large) {
        Packet copy = packet;
        for_each_packet(copy, tso, work, [&](auto s) { expected.emplace_back(s.begin(), s.end()); });
      }
      // Handed over as the loop does: several large packets per outbox, the outbox between them.
      for (std::size_t i = 0; i < large.size(); ++i) {
        handle_tun_packet(*p.a, large[i], tso);
        if (i % 3 == 2) hand_over_outbox(*p.a);
      }
      hand_over_outbox(*p.a);
      wait_for_sent(*p.a);
      co_await flush_outbox(*p.a);
      auto datagrams = co_await receive_all(p.b_socket, 200ms);
      CO_ASSERT(datagrams.size() == expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) {
        auto r = p.b->decapsulate(p.unframed(datagrams[i]), p.buf);
        CO_ASSERT(r.kind == wg::TunnResult::Kind::WriteToTunnelV4);
        EXPECT_EQ(Packet(r.data.begin(), r.data.end()), expected[i]) << "segment " << i;
      }
    }());
  }
}

TEST_P(PipelineTest, DatagramsFromThePeerReachTheAdapterOnceAndInOrder) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Pair p(ex);
    CO_ASSERT(co_await p.start(GetParam()));
    std::vector<Packet> datagrams, expected;
    for (std::uint32_t n = 0; n < 700; ++n) {
      Packet packet = ipv4(40 + (n * 53) % 1200, 2, 1, n);
      auto r = p.b->encapsulate(packet, p.buf);
      CO_ASSERT(r.kind == wg::TunnResult::Kind::WriteToNetwork);
      datagrams.emplace_back(r.data.begin(), r.data.end());
      if (n == 100) {
        datagrams.push_back(datagrams.back());  // replayed right behind
      } else if (n == 200) {
        datagrams.back().back() ^= 1;  // tampered: dropped
        continue;
      } else if (n == 300) {
        // A keepalive among them: it takes the way in line, behind what is in flight.
        auto k = p.b->encapsulate({}, p.buf);
        datagrams.emplace_back(k.data.begin(), k.data.end());
      } else if (n == 400) {
        // From a source that is no peer's among them: two sessions are not there, so it is taken
        // for b's; and one that is not even IPv4 inside.
        Packet v6(60, 0);
        v6[0] = 0x60;
        v6[5] = 20;
        auto r6 = p.b->encapsulate(v6, p.buf);
        datagrams.emplace_back(r6.data.begin(), r6.data.end());
      }
      expected.push_back(packet);
    }
    std::vector<Packet> got;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      handle_datagram(*p.a, datagrams[i], p.b_addr());
      // At times the loop's turns: what is done goes on; sometimes a timer pass in between.
      if (i % 64 == 63) advance_openings(*p.a);
      if (i % 250 == 249) run_tick(*p.a);
      for (auto& packet : p.adapter_packets()) got.push_back(std::move(packet));
    }
    drain_openings(*p.a);
    for (auto& packet : p.adapter_packets()) got.push_back(std::move(packet));
    CO_ASSERT(got.size() == expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "packet " << i;
    EXPECT_EQ(p.a->decrypted, expected.size() + 1)
        << "the IPv6 packet counts, though the adapter never gets it";
    EXPECT_EQ(p.a->sessions.at("b").active_path, (PeerPath{PeerPath::Direct, p.b_addr()}));
    co_await flush_outbox(*p.a);
  }());
}

TEST_P(PipelineTest, APeerSetWithoutThePeerWaitsForItsDatagramsInFlight) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Pair p(ex);
    CO_ASSERT(co_await p.start(GetParam()));
    std::vector<Packet> datagrams;
    for (std::uint32_t n = 0; n < 200; ++n) {
      auto r = p.b->encapsulate(ipv4(1200, 2, 1, n), p.buf);
      datagrams.emplace_back(r.data.begin(), r.data.end());
    }
    for (auto& d : datagrams) handle_datagram(*p.a, d, p.b_addr());
    advance_openings(*p.a);
    // The session goes while batches may still be on the workers: they are finished first.
    apply_peer_set(*p.a, {});
    EXPECT_TRUE(p.a->sessions.empty());
    EXPECT_EQ(p.adapter_packets().size(), datagrams.size());
    EXPECT_EQ(p.a->decrypted, datagrams.size());
  }());
}

INSTANTIATE_TEST_SUITE_P(Workers, PipelineTest, ::testing::Values(0u, 3u),
                         [](const auto& info) { return std::to_string(info.param) + "_workers"; });

}  // namespace
}  // namespace quellmar::dataplane

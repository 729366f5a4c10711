// Which decrypted packets reach the adapter: the rule on its own, then through `handle_inbound` with a
// peer on our engine that puts forged sources on its packets.
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dataplane/inbound_source.h"
#include "dataplane/records.h"
#include "dataplane/wg_sessions.h"
#include "rt/runtime.h"
#include "rt/udp_endpoint.h"
#include "wg/tunnel.h"

namespace quellmar::dataplane {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;
using namespace std::chrono_literals;

// Dereferences the parse result, so the text must be a valid socket address.
PeerPath direct(const char* text) { return {PeerPath::Direct, *parse_socket_addr(text)}; }

// A bare IPv4 header from `src` to this host, its total length filled in.
Bytes ip_packet(const char* src) {
  // 20 zero bytes: a header without options, with the checksum left at zero.
  Bytes p(20, 0);
  // Version 4 in the high nibble and a header length of 5 four-byte words.
  p[0] = 0x45;
  // The total length is 20 (byte 2 stays zero), so the packet is the header alone.
  p[3] = 20;
  p[8] = 64;
  p[9] = 253;  // experimental protocol: the kernel never answers it
  auto ip = parse_ip_addr(src);
  // The first four bytes of the parsed address fill the source field at offsets 12 to 15.
  std::copy(ip->bytes.begin(), ip->bytes.begin() + 4, p.begin() + 12);
  p[16] = 100, p[17] = 64, p[18] = 0, p[19] = 1;
  return p;
}

// A 40-byte IPv6 header with version 6, zero payload length, hop limit 64, and all-zero addresses.
Bytes ipv6_packet() {
  Bytes p(40, 0);
  p[0] = 0x60;
  p[6] = 59;  // no next header
  p[7] = 64;
  return p;
}

// Used to cut a valid IPv4 packet to 19 bytes, one short of a full header.
Bytes first_bytes(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

// Two planes that differ only in whether an exit node is configured are checked against the same
// cases.
TEST(InboundSource, APeerMaySendOnlyFromTheAddressesRoutedToIt) {
  asio::io_context io;
  auto make = [&](std::optional<std::string> exit_node) {
    DataPlaneInit init;
    init.node_id = "self";
    init.exit_node = std::move(exit_node);
    DataPlane dp(udp::socket(io), std::move(init));
    insert_mesh_ip(dp, "100.64.0.9", "exit");
    insert_mesh_ip(dp, "100.64.0.2", "other");
    Session exit, other;
    exit.candidates = {direct("198.51.100.20:51820")};
    other.candidates = {direct("192.0.2.50:4000")};
    count_candidates(dp, exit.candidates, true);
    count_candidates(dp, other.candidates, true);
    dp.sessions.emplace("exit", std::move(exit));
    dp.sessions.emplace("other", std::move(other));
    return dp;
  };
  const DataPlane with_exit = make("100.64.0.9"), without_exit = make(std::nullopt);

  struct Case {
    const char* sender;
    Bytes packet;
    bool allowed;
    bool allowed_without_exit;
  };
  // Public sources pass only from the exit peer, and only when it is configured as the exit. A
  // mesh source passes only from the peer that owns it. Private, loopback, multicast and zero
  // sources, peer endpoints, unknown senders, IPv6 and short or empty packets are refused either
  // way.
  const Case cases[] = {
      {"other", ip_packet("100.64.0.2"), true, true},  // its own mesh address
      {"exit", ip_packet("100.64.0.9"), true, true},
      {"exit", ip_packet("8.8.8.8"), true, false},  // public: the exit's, and only when it is the exit
      {"exit", ip_packet("203.0.113.7"), true, false},
      {"other", ip_packet("8.8.8.8"), false, false},
      {"other", ip_packet("100.64.0.9"), false, false},  // another peer
      {"exit", ip_packet("100.64.0.2"), false, false},
      {"exit", ip_packet("100.64.0.1"), false, false},   // this host's own mesh address
      {"exit", ip_packet("100.64.0.77"), false, false},  // nobody's
      {"exit", ip_packet("127.0.0.1"), false, false},
      {"exit", ip_packet("10.0.0.1"), false, false},
      {"exit", ip_packet("192.168.1.1"), false, false},
      {"exit", ip_packet("224.0.0.5"), false, false},
      {"exit", ip_packet("0.0.0.0"), false, false},
      {"exit", ip_packet("198.51.100.20"), false, false},  // a peer's endpoint stays outside the tunnel
      {"exit", ip_packet("192.0.2.50"), false, false},
      {"stranger", ip_packet("100.64.0.2"), false, false},
      {"exit", ipv6_packet(), false, false},
      {"exit", first_bytes(ip_packet("8.8.8.8"), 19), false, false},
      {"exit", {}, false, false},
  };
  for (const auto& c : cases) {
    // Octets 12 and 15 are the first and last bytes of the source; -1 is shown when the packet is
    // under 16 bytes.
    SCOPED_TRACE(::testing::Message() << c.sender << " packet of " << c.packet.size() << " bytes, source "
                                      << (c.packet.size() >= 16 ? int(c.packet[12]) : -1) << "."
                                      << (c.packet.size() >= 16 ? int(c.packet[15]) : -1));
    EXPECT_EQ(inbound_source_allowed(with_exit, c.sender, c.packet), c.allowed);
    EXPECT_EQ(inbound_source_allowed(without_exit, c.sender, c.packet), c.allowed_without_exit);
  }
}

// A peer that sends from forged sources: the packets are decrypted and counted, and the handshake
// stands, but only the genuine ones are handed to the adapter.
TEST(InboundSource, ForgedSourcesAreDecryptedButNeverHandedToTheAdapter) {
  // Must succeed before randombytes_buf and key derivation are used; a negative result is failure.
  ASSERT_GE(sodium_init(), 0);
  rt::Runtime rt{2};
  rt.block_on([]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    wg::Key32 own_priv{}, peer_priv{}, other_priv{};
    randombytes_buf(own_priv.data(), own_priv.size());
    randombytes_buf(peer_priv.data(), peer_priv.size());
    randombytes_buf(other_priv.data(), other_priv.size());
    const auto own_pub = wg::public_key_from_private(own_priv);
    const auto peer_pub = wg::public_key_from_private(peer_priv);

    auto [tun_tx, tun_rx] = make_tun_channel(ex);
    // Both sockets bind loopback port 0, so free ports are chosen and the handshake response
    // reaches the peer's socket.
    udp::socket plane_socket(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    udp::socket peer_socket(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const SocketAddr peer_addr = from_udp_endpoint(peer_socket.local_endpoint());
    DataPlaneInit init{
        "self", {}, std::nullopt, std::nullopt, SecretKey32(own_priv), own_pub, std::move(tun_tx), {}};
    DataPlane dp(std::move(plane_socket), std::move(init));
    // "self" sorts after "peer": the peer initiates.
    // Arguments are named: g++ 12 destroys a temporary inside a co_await expression twice.
    PeerSet peers{PeerConfig{"peer", "100.64.0.2", {{PeerPath::Direct, peer_addr}}, peer_pub},
                  PeerConfig{"other", "100.64.0.3", {}, wg::public_key_from_private(other_priv)}};
    apply_peer_set(dp, std::move(peers));
    co_await flush_outbox(dp);
    const std::string sender = "peer";
    const PeerPath arrival{PeerPath::Direct, peer_addr};

    wg::Tunnel peer(peer_priv, own_pub, 1);
    Bytes out(2048);
    // With no session yet, encapsulating an empty payload yields a handshake initiation.
    auto initiation = peer.encapsulate({}, out);
    EXPECT_EQ(initiation.kind, wg::TunnResult::Kind::WriteToNetwork);
    Bytes datagram(initiation.data.begin(), initiation.data.end());
    // The initiation queues a response, which reaches the peer's socket only after the outbox is
    // flushed.
    handle_inbound(dp, sender, datagram, arrival);
    co_await flush_outbox(dp);
    Bytes response(2048);
    asio::steady_timer limit(ex, 5s);
    auto receive = peer_socket.async_receive(asio::buffer(response), asio::as_tuple(asio::use_awaitable));
    // The receive races a 5-second timer; index 0 means the receive won, and element 1 of its
    // tuple is the byte count.
    auto got = co_await (std::move(receive) || limit.async_wait(asio::use_awaitable));
    if (got.index() != 0) {
      ADD_FAILURE() << "no handshake response";
      co_return;
    }
    response.resize(std::get<1>(std::get<0>(got)));
    // Consuming the response completes the peer's side of the handshake, so later encapsulations
    // produce data messages.
    peer.decapsulate(response, out);

    // Only the first and last sources are the peer's own address. The last one shows that delivery
    // still works after the forged packets.
    const std::vector<std::string> sources{"100.64.0.2", "100.64.0.3", "8.8.8.8",
                                           "127.0.0.1",  "10.0.0.1",   "100.64.0.2"};
    std::vector<Bytes> sent;
    for (const auto& s : sources) sent.push_back(ip_packet(s.c_str()));
    sent.push_back(ipv6_packet());
    for (const auto& packet : sent) {
      auto data = peer.encapsulate(packet, out);
      EXPECT_EQ(data.kind, wg::TunnResult::Kind::WriteToNetwork);
      datagram.assign(data.data.begin(), data.data.end());
      handle_inbound(dp, sender, datagram, arrival);
      co_await flush_outbox(dp);
    }

    // Handing over pushes the accepted packets into the channel; the loop drains every burst until
    // none is left.
    hand_over_tun(dp);
    std::vector<Bytes> delivered;
    while (auto burst = tun_rx.try_receive())
      for (std::size_t i = 0; i < (*burst)->size(); ++i)
        delivered.emplace_back((**burst)[i].begin(), (**burst)[i].end());
    // sent[size - 2] is the second genuine packet, since the IPv6 packet was appended last.
    EXPECT_EQ(delivered, (std::vector<Bytes>{sent.front(), sent[sent.size() - 2]}));
    // All seven packets count as decrypted, refused or not, and the one handshake still stands.
    EXPECT_EQ(dp.decrypted, sent.size());
    EXPECT_EQ(dp.handshakes_done, 1u);
    EXPECT_TRUE(dp.sessions.at("peer").handshake_established);
  }());
}

}  // namespace
}  // namespace quellmar::dataplane

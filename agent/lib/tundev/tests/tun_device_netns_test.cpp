// The Linux TUN layer against the kernel, inside a network namespace made for this run (see
// run_in_netns.sh): the interface's settings as `ip` reports them, opening an existing interface,
// error texts, whole packets in both directions, a link flap and a deleted interface.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>

#include "netns_probe.h"
#include "rt/runtime.h"
#include "tundev/tun_device.h"

namespace quellmar::tundev {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace asio = boost::asio;

const Ipv4 OWN = {100, 64, 0, 1};
const Ipv4 PEER = {100, 64, 0, 2};
constexpr std::uint16_t PEER_PORT = 9;

TunSettings mesh_settings() { return {IpAddr::v4(100, 64, 0, 1), IpAddr::v4(255, 192, 0, 0), 1280, true}; }

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

void sh(const std::string& command) {
  int status = 0;
  run_command(command + " 2>&1", &status);
  ASSERT_EQ(status, 0) << command;
}

// co_spawn's own futures need a default value, which results do not have.
template <class T>
asio::awaitable<void> fulfil(asio::awaitable<T> op, std::shared_ptr<std::promise<T>> promise) {
  promise->set_value(co_await std::move(op));
}

class TunDeviceNetns : public ::testing::Test {
 protected:
  void TearDown() override {
    // Whatever a test left behind: a persistent interface of ours must not reach the next test.
    run_command("ip link del wintun 2>/dev/null");
  }

  Result<TunDevice, std::string> create(const TunSettings& settings = mesh_settings()) {
    return create_tun_device(rt.executor(), settings);
  }

  template <class T>
  std::future<T> start(asio::awaitable<T> op) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(rt.executor(), fulfil(std::move(op), promise), [promise](std::exception_ptr e) {
      if (e) promise->set_exception(e);
    });
    return future;
  }

  // Reads until a UDP datagram to `port` arrives (the kernel may emit packets of its own).
  std::optional<UdpDatagram> read_datagram_to(TunReadHalf& reader, std::uint16_t port, std::size_t* length) {
    std::vector<std::uint8_t> buffer(1500);
    for (int i = 0; i < 20; ++i) {
      auto f = start(reader.read(buffer));
      if (f.wait_for(5s) != std::future_status::ready) return std::nullopt;
      auto n = f.get();
      if (!n.ok() || *n == 0) return std::nullopt;
      auto d = parse_udp_packet(std::span(buffer.data(), *n));
      if (d && d->dst_port == port) {
        *length = *n;
        return d;
      }
    }
    return std::nullopt;
  }

  rt::Runtime rt{2};
};

TEST_F(TunDeviceNetns, CreatesTheInterfaceWithTheSettingsAndRemovesItWithTheLastHalf) {
  auto device = create();
  ASSERT_TRUE(device.ok()) << device.error();
  EXPECT_EQ(device->name(), "wintun");

  auto state = link_state("wintun");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->name, "wintun");
  EXPECT_EQ(state->mtu, 1280u);
  EXPECT_TRUE(state->up);
  EXPECT_EQ(state->ipv4, std::vector<std::string>{"100.64.0.1/10"});
  EXPECT_NE(run_command("ip route show dev wintun").find("100.64.0.0/10"), std::string::npos);

  auto halves = std::move(*device).split();
  { auto gone = std::move(halves.second); }
  EXPECT_TRUE(link_state("wintun")) << "the read half alone keeps the interface";
  { auto gone = std::move(halves.first); }
  EXPECT_FALSE(link_state("wintun"));
}

TEST_F(TunDeviceNetns, OpensAnExistingPersistentInterfaceCarryingTheSameAddress) {
  sh("ip tuntap add dev wintun mode tun");
  sh("ip addr add 100.64.0.1/10 dev wintun");
  {
    auto device = create();
    ASSERT_TRUE(device.ok()) << device.error();
    auto state = link_state("wintun");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->mtu, 1280u);
    EXPECT_TRUE(state->up);
    EXPECT_EQ(state->ipv4, std::vector<std::string>{"100.64.0.1/10"});
  }
  EXPECT_TRUE(link_state("wintun")) << "a persistent interface outlives the device";
}

TEST_F(TunDeviceNetns, ReportsFailuresAsTextAndLeavesNoInterface) {
  {
    WithoutNetAdmin no_rights;
    auto device = create();
    ASSERT_FALSE(device.ok());
    EXPECT_EQ(device.error(), "cannot open or create tun interface wintun: Operation not permitted");
  }
  {
    auto settings = mesh_settings();
    settings.mtu = 60;  // below the kernel's minimum of 68
    auto device = create(settings);
    ASSERT_FALSE(device.ok());
    EXPECT_EQ(device.error(), "cannot set MTU 60 on wintun: Invalid argument");
    EXPECT_FALSE(link_state("wintun"));
  }
  {
    auto settings = mesh_settings();
    settings.name = "name-too-long-for-it";
    auto device = create(settings);
    ASSERT_FALSE(device.ok());
    EXPECT_EQ(device.error(), "tun interface name \"name-too-long-for-it\" is longer than 15 bytes");
  }
  {
    sh("ip tuntap add dev wintun mode tap");
    auto device = create();
    ASSERT_FALSE(device.ok());
    EXPECT_EQ(device.error(), "cannot open or create tun interface wintun: Invalid argument");
  }
}

TEST_F(TunDeviceNetns, CarriesWholePacketsBothWays) {
  auto device = create();
  ASSERT_TRUE(device.ok()) << device.error();
  auto [reader, writer] = std::move(*device).split();
  UdpSocket socket(OWN, 0);

  // Kernel to device: a datagram routed into the mesh comes out as one whole IPv4 packet.
  auto payload = bytes(300, 1);
  socket.send_to(PEER, PEER_PORT, payload);
  std::size_t length = 0;
  auto d = read_datagram_to(reader, PEER_PORT, &length);
  ASSERT_TRUE(d);
  EXPECT_EQ(length, 20 + 8 + payload.size());
  EXPECT_EQ(d->src, OWN);
  EXPECT_EQ(d->dst, PEER);
  EXPECT_EQ(d->src_port, socket.port());
  EXPECT_EQ(d->payload, payload);

  // Device to kernel: a packet written whole is delivered to the socket it is addressed to.
  auto reply = bytes(700, 3);
  auto packet = udp_packet(PEER, OWN, 4000, socket.port(), reply);
  auto written = start(writer.write(packet)).get();
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(*written, packet.size());
  EXPECT_EQ(socket.receive(2s), reply);
}

TEST_F(TunDeviceNetns, PacketLongerThanTheBufferIsAnErrorAndIsConsumed) {
  auto device = create();
  ASSERT_TRUE(device.ok()) << device.error();
  auto [reader, writer] = std::move(*device).split();
  sh("ip link set dev wintun mtu 1600");
  UdpSocket socket(OWN, 0);

  // 1500-byte buffer: packets of 1500 (fits exactly), 1501 and 1568 bytes, then a small one.
  for (std::size_t total : {1500u, 1501u, 1568u, 100u}) socket.send_to(PEER, PEER_PORT, bytes(total - 28, 5));

  std::vector<std::uint8_t> buffer(1500);
  auto exact = start(reader.read(buffer)).get();
  ASSERT_TRUE(exact.ok()) << exact.error().message();
  EXPECT_EQ(*exact, 1500u);
  for (int i = 0; i < 2; ++i) {
    auto too_long = start(reader.read(buffer)).get();
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error(), std::errc::message_size);
  }
  auto next = start(reader.read(buffer)).get();
  ASSERT_TRUE(next.ok()) << next.error().message();
  ASSERT_EQ(*next, 100u) << "the long packets' rest must not be read as a packet";
  auto d = parse_udp_packet(std::span(buffer.data(), *next));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload, bytes(72, 5));
}

TEST_F(TunDeviceNetns, PendingReadDoesNotHoldUpWrites) {
  auto device = create();
  ASSERT_TRUE(device.ok()) << device.error();
  auto [reader, writer] = std::move(*device).split();
  UdpSocket socket(OWN, 0);

  std::vector<std::uint8_t> buffer(1500);
  auto pending = start(reader.read(buffer));
  for (std::uint8_t i = 0; i < 3; ++i) {
    auto packet = udp_packet(PEER, OWN, 4000, socket.port(), bytes(50, i));
    auto written = start(writer.write(packet)).get();
    ASSERT_TRUE(written.ok()) << written.error().message();
    EXPECT_EQ(socket.receive(2s), bytes(50, i));
  }
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);

  socket.send_to(PEER, PEER_PORT, bytes(10, 9));
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready) << "a packet that arrives must end the wait";
  auto n = pending.get();
  ASSERT_TRUE(n.ok()) << n.error().message();
  auto d = parse_udp_packet(std::span(buffer.data(), *n));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload, bytes(10, 9));
}

TEST_F(TunDeviceNetns, LinkDownFailsWritesUntilItIsUpAgain) {
  auto device = create();
  ASSERT_TRUE(device.ok()) << device.error();
  auto [reader, writer] = std::move(*device).split();
  UdpSocket socket(OWN, 0);
  auto packet = udp_packet(PEER, OWN, 4000, socket.port(), bytes(50, 1));

  sh("ip link set dev wintun down");
  auto refused = start(writer.write(packet)).get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), std::errc::io_error);
  sh("ip link set dev wintun up");
  // The address stays through the flap and its route comes back with the link.
  EXPECT_EQ(link_state("wintun")->ipv4, std::vector<std::string>{"100.64.0.1/10"});
  EXPECT_NE(run_command("ip route show dev wintun").find("100.64.0.0/10"), std::string::npos);
  auto written = start(writer.write(packet)).get();
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(socket.receive(2s), bytes(50, 1));
}

// A deleted interface never gives a packet again, while its descriptor keeps reporting ready: the
// read side sees the device's end, a pending read included, and writes fail.
TEST_F(TunDeviceNetns, DeletedInterfaceIsTheDevicesEnd) {
  auto device = create();
  ASSERT_TRUE(device.ok()) << device.error();
  auto [reader, writer] = std::move(*device).split();
  std::vector<std::uint8_t> buffer(1500);
  auto pending = start(reader.read(buffer));
  ASSERT_EQ(pending.wait_for(100ms), std::future_status::timeout);

  sh("ip link del wintun");
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto end = pending.get();
  ASSERT_TRUE(end.ok()) << end.error().message();
  EXPECT_EQ(*end, 0u);
  auto again = start(reader.read(buffer)).get();
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, 0u);
  EXPECT_FALSE(start(writer.write(bytes(40, 0))).get().ok());
}

}  // namespace
}  // namespace quellmar::tundev

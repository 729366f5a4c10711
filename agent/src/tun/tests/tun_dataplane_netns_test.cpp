// The set-up bound to the data plane's command channel.
#include <gtest/gtest.h>

#include <thread>

#include "netns_probe.h"
#include "rt/runtime.h"
#include "tun/tun_dataplane.h"

namespace quellmar::tun {
namespace {

using namespace std::chrono_literals;
using namespace tundev::testing;

TEST(TunDataPlaneNetns, PacketsReachTheDataPlaneAsPacketCommands) {
  rt::Runtime rt{2};
  auto [tun_tx, tun_rx] = dataplane::make_tun_channel(rt.executor());
  auto [cmd_tx, cmd_rx] = dataplane::make_command_channel(rt.executor());
  auto opened = rt.block_on(
      [](dataplane::TunReceiver rx, dataplane::CommandSender tx) -> boost::asio::awaitable<std::string> {
        // The result is flattened to a string: empty on success and the error text otherwise, so a
        // failed open shows its reason.
        auto r = co_await open_tun_device(IpAddr::v4(100, 64, 0, 1), std::move(rx), std::move(tx));
        co_return r.ok() ? "" : r.error();
      }(std::move(tun_rx), cmd_tx));
  ASSERT_EQ(opened, "");

  UdpSocket socket({100, 64, 0, 1}, 0);
  const std::vector<std::uint8_t> payload(64, 0x5a);
  socket.send_to({100, 64, 0, 2}, 9, payload);
  // Polls for up to 500 × 10 ms, about five seconds, without blocking on the channel.
  for (int wait = 0; wait < 500; ++wait) {
    auto command = cmd_rx.try_receive();
    if (!command) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    // Every command from the reader must be a Packet command carrying a burst.
    auto* packets = std::get_if<dataplane::DataPlaneCommand::Packet>(&command->value);
    ASSERT_NE(packets, nullptr);
    ASSERT_TRUE(packets->burst);
    // A burst may also hold other packets the kernel sends, so only the datagram to port 9 is
    // matched.
    for (std::size_t i = 0; i < packets->burst->size(); ++i) {
      const auto p = (*packets->burst)[i];
      auto d = parse_udp_packet(std::vector<std::uint8_t>(p.begin(), p.end()));
      if (d && d->dst_port == 9) {
        EXPECT_EQ(d->payload, payload);
        return;
      }
    }
  }
  FAIL() << "no packet arrived as a command";
}

}  // namespace
}  // namespace quellmar::tun

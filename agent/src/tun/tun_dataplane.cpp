/*
 * Binds the generic open_tun_device of tun.h to the data plane's channel types: every burst the
 * reader takes from the adapter reaches the data-plane task wrapped as a Packet command, and both
 * executors pass through unchanged.
 */
#include "tun/tun_dataplane.h"

namespace quellmar::tun {

boost::asio::awaitable<OpenResult> open_tun_device(IpAddr mesh_ip, dataplane::TunReceiver tun_rx,
                                                   dataplane::CommandSender commands,
                                                   boost::asio::any_io_executor packet_executor,
                                                   boost::asio::any_io_executor writer_executor) {
  return open_tun_device(
      mesh_ip, std::move(tun_rx), std::move(commands),
      [](Burst burst) {
        return dataplane::DataPlaneCommand{dataplane::DataPlaneCommand::Packet{std::move(burst)}};
      },
      std::move(packet_executor), std::move(writer_executor));
}

}  // namespace quellmar::tun

#include "tun/tun_dataplane.h"

namespace quellmar::tun {

boost::asio::awaitable<OpenResult> open_tun_device(IpAddr mesh_ip, dataplane::TunReceiver tun_rx,
                                                   dataplane::CommandSender commands) {
  return open_tun_device(mesh_ip, std::move(tun_rx), std::move(commands), [](Packet packet) {
    return dataplane::DataPlaneCommand{dataplane::DataPlaneCommand::Packet{std::move(packet)}};
  });
}

}  // namespace quellmar::tun

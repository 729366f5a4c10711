#include "tun/tun_dataplane.h"

namespace quellmar::tun {

boost::asio::awaitable<OpenResult> open_tun_device(IpAddr mesh_ip, dataplane::TunReceiver tun_rx,
                                                   dataplane::CommandSender commands,
                                                   boost::asio::any_io_executor packet_executor) {
  return open_tun_device(
      mesh_ip, std::move(tun_rx), std::move(commands),
      [](Packet packet, const tundev::ReadOffload& o) {
        return dataplane::DataPlaneCommand{dataplane::DataPlaneCommand::Packet{
            std::move(packet), {o.segment_size, o.needs_checksum, o.checksum_start, o.checksum_offset}}};
      },
      std::move(packet_executor));
}

}  // namespace quellmar::tun

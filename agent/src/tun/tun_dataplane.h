// The TUN adapter bound to the data plane's channels: packets read from the adapter reach the
// data-plane task as `Packet` commands.
#pragma once

#include "dataplane/records.h"
#include "tun/tun.h"

namespace quellmar::tun {

boost::asio::awaitable<OpenResult> open_tun_device(IpAddr mesh_ip, dataplane::TunReceiver tun_rx,
                                                   dataplane::CommandSender commands);

}  // namespace quellmar::tun

// The TUN adapter bound to the data plane's channels: packets read from the adapter reach the
// data-plane task as `Packet` commands.
#pragma once

#include "dataplane/records.h"
#include "tun/tun.h"

namespace quellmar::tun {

// The reader and the writer run on `packet_executor` when given (the data plane's packet thread), the
// writer on `writer_executor` while it is busy (tun.h).
boost::asio::awaitable<OpenResult> open_tun_device(IpAddr mesh_ip, dataplane::TunReceiver tun_rx,
                                                   dataplane::CommandSender commands,
                                                   boost::asio::any_io_executor packet_executor = {},
                                                   boost::asio::any_io_executor writer_executor = {});

}  // namespace quellmar::tun

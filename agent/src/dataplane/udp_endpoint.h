// Conversions between the socket's endpoints and the address values the data plane's tables and
// paths hold. Both directions keep the IPv6 flow label and scope id, which take part in equality.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include "rt/net_addr.h"

namespace quellmar::dataplane {

boost::asio::ip::udp::endpoint to_udp_endpoint(const SocketAddr& addr) noexcept;
SocketAddr from_udp_endpoint(const boost::asio::ip::udp::endpoint& endpoint) noexcept;

}  // namespace quellmar::dataplane

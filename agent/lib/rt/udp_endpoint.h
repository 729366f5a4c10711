// Conversions between Asio's UDP endpoints and our socket-address values. Both directions keep the
// IPv6 flow label and scope id, which take part in equality.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include "rt/net_addr.h"

namespace quellmar {

boost::asio::ip::udp::endpoint to_udp_endpoint(const SocketAddr& addr) noexcept;
SocketAddr from_udp_endpoint(const boost::asio::ip::udp::endpoint& endpoint) noexcept;

}  // namespace quellmar

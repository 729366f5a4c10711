// Settings of the data plane's UDP socket that Asio has no portable form for.
#pragma once

#include <boost/asio/ip/udp.hpp>

namespace quellmar::rt {

// Gives an open socket a receive buffer of `bytes`, past the system's cap where the process may (the
// agent has the rights for its TUN device; else the cap holds), and on Windows stops an ICMP port
// unreachable for an earlier send from failing the next receive. Nothing here is worth failing for.
void tune_datagram_socket(boost::asio::ip::udp::socket& socket, int bytes) noexcept;

}  // namespace quellmar::rt

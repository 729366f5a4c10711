// The one STUN exchange of a run: a Binding request from the data-plane socket and its reply.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "rt/net_addr.h"
#include "rt/result.h"

namespace quellmar::stun {

// Sends one Binding request to `server` and takes the first datagram that arrives within 2 seconds
// after the send, whoever sent it, as the reply. The error is the socket's own message, "STUN response
// timed out", or the parser's text. The socket is borrowed, bound, and read by no one else meanwhile.
boost::asio::awaitable<Result<SocketAddr, std::string>> stun_query(boost::asio::ip::udp::socket& socket,
                                                                   SocketAddr server);

}  // namespace quellmar::stun

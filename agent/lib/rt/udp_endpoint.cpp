#include "rt/udp_endpoint.h"

#include <algorithm>

// Asio's own selection of the platform's socket headers (sockaddr_in6, htonl).
#include <boost/asio/detail/socket_types.hpp>

namespace quellmar {

namespace asio = boost::asio;

asio::ip::udp::endpoint to_udp_endpoint(const SocketAddr& a) noexcept {
  if (!a.ip.v6) {
    asio::ip::address_v4::bytes_type b{a.ip.bytes[0], a.ip.bytes[1], a.ip.bytes[2], a.ip.bytes[3]};
    return {asio::ip::address_v4(b), a.port};
  }
  asio::ip::address_v6::bytes_type b;
  std::copy(a.ip.bytes.begin(), a.ip.bytes.end(), b.begin());
  asio::ip::udp::endpoint ep(asio::ip::address_v6(b, a.scope_id), a.port);
  // Asio offers no accessor for the flow label; it lives in the sockaddr_in6 the endpoint wraps.
  reinterpret_cast<sockaddr_in6*>(ep.data())->sin6_flowinfo = htonl(a.flowinfo);
  return ep;
}

SocketAddr from_udp_endpoint(const asio::ip::udp::endpoint& ep) noexcept {
  SocketAddr a;
  a.port = ep.port();
  const auto ip = ep.address();
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), a.ip.bytes.begin());
    return a;
  }
  const auto v6 = ip.to_v6();
  const auto b = v6.to_bytes();
  a.ip.v6 = true;
  std::copy(b.begin(), b.end(), a.ip.bytes.begin());
  a.scope_id = static_cast<std::uint32_t>(v6.scope_id());
  a.flowinfo = ntohl(reinterpret_cast<const sockaddr_in6*>(ep.data())->sin6_flowinfo);
  return a;
}

}  // namespace quellmar

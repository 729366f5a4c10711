// What the data plane's tests share: fresh key pairs, loopback sockets, and gtest's assertions in
// coroutines.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/ip/udp.hpp>

#include "dataplane/key32.h"
#include "rt/net_addr.h"
#include "rt/udp_endpoint.h"
#include "wg/tunnel.h"

// gtest's ASSERT_* return from the function, which a coroutine cannot do.
#define CO_ASSERT(cond)                        \
  do {                                         \
    if (!(cond)) {                             \
      ADD_FAILURE() << "assertion: " << #cond; \
      co_return;                               \
    }                                          \
  } while (0)

namespace quellmar::dataplane::test_support {

struct Keys {
  Key32 priv{}, pub{};
  Keys() {
    randombytes_buf(priv.data(), priv.size());
    pub = wg::public_key_from_private(priv);
  }
};

// With room for a step's worth of datagrams: the data plane sends them as trains, which reach a
// socket all at once.
inline boost::asio::ip::udp::socket loopback_socket(boost::asio::any_io_executor ex,
                                                    int receive_buffer = 8 << 20) {
  boost::asio::ip::udp::socket s(ex, {boost::asio::ip::address_v4::loopback(), 0});
  s.set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer));
  return s;
}

inline SocketAddr addr_of(const boost::asio::ip::udp::socket& s) {
  return from_udp_endpoint(s.local_endpoint());
}

}  // namespace quellmar::dataplane::test_support

#include <mswsock.h>
#include <winsock2.h>

#include "rt/udp_socket_options.h"

namespace quellmar::rt {

void tune_datagram_socket(boost::asio::ip::udp::socket& socket, int bytes) noexcept {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::socket_base::receive_buffer_size(bytes), ignored);
  // Winsock reports an ICMP port unreachable for any earlier send as WSAECONNRESET on the next
  // receive of the socket. One socket serves every peer, and peers that are not up yet are the
  // usual case, so such reports would be read as receive errors over and over.
  BOOL report = FALSE;
  DWORD returned = 0;
  ::WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned,
             nullptr, nullptr);
}

}  // namespace quellmar::rt

/*
 * SO_RCVBUFFORCE raises the receive buffer past the system cap but is refused without privilege;
 * the fallback is Asio's plain setting, which the kernel caps.
 */
#include <sys/socket.h>

#include "rt/udp_socket_options.h"

namespace quellmar::rt {

void tune_datagram_socket(boost::asio::ip::udp::socket& socket, int bytes) noexcept {
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) return;
  boost::system::error_code ignored;
  socket.set_option(boost::asio::socket_base::receive_buffer_size(bytes), ignored);
}

}  // namespace quellmar::rt

/*
 * On Linux the buffer stays at `max`, and MSG_TRUNC makes a receive return the datagram's real
 * length.
 */
#include <sys/socket.h>

#include "rt/udp_receive_flags.h"

namespace quellmar::rt {

std::size_t oversize_receive_buffer(std::size_t max) noexcept { return max; }

int oversize_receive_flags() noexcept { return MSG_TRUNC; }

}  // namespace quellmar::rt

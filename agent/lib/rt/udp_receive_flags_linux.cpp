#include <sys/socket.h>

#include "rt/udp_receive_flags.h"

namespace quellmar::rt {

int oversize_receive_flags() noexcept { return MSG_TRUNC; }

}  // namespace quellmar::rt

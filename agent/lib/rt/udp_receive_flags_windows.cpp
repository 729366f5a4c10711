/*
 * Windows receives pass no flags, so an oversize datagram shows only by its length.
 */
#include "rt/udp_receive_flags.h"

namespace quellmar::rt {

int oversize_receive_flags() noexcept { return 0; }

}  // namespace quellmar::rt

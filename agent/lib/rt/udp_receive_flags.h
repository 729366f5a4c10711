// How a datagram receive learns that a datagram was longer than its buffer.
#pragma once

namespace quellmar::rt {

// Flags for a receive that must report an oversize datagram instead of handing it over cut short.
// Linux cuts it short silently unless MSG_TRUNC asks for the real length, which then exceeds the
// buffer's; Winsock needs no flag: the receive fails with WSAEMSGSIZE.
int oversize_receive_flags() noexcept;

}  // namespace quellmar::rt

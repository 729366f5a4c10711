// How a datagram receive learns that a datagram was longer than it may be.
#pragma once

#include <cstddef>

namespace quellmar::rt {

// A receive of a datagram of at most `max` bytes goes into a buffer of oversize_receive_buffer(max)
// bytes with oversize_receive_flags(); a datagram that was longer then reports more than `max` bytes
// instead of being handed over cut short. Linux truncates silently unless MSG_TRUNC asks for the real
// length. Winsock fails the receive with WSAEMSGSIZE, but Asio's Windows back end clears that error
// and reports the bytes that fitted, so Windows receives into one spare byte.
std::size_t oversize_receive_buffer(std::size_t max) noexcept;
int oversize_receive_flags() noexcept;

}  // namespace quellmar::rt

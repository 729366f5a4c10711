// The proto3 wire form of the quellmar.v1 messages. Encoding cannot fail; decoding returns the record
// or the whole error text, "failed to decode Protobuf message: " followed by the field path from the
// innermost field outward and the reason.
//
// encode/decode are defined for every record in messages.h (explicit instantiations in codec.cpp).
// Neither throws nor keeps state between calls. decode does not enforce MAX_MESSAGE_SIZE: the
// transport rejects a longer message before it reaches the codec (message_too_large_text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "rt/result.h"
#include "wire/messages.h"

namespace quellmar::wire {

template <class T>
std::vector<std::uint8_t> encode(const T& msg);

template <class T>
quellmar::Result<T, std::string> decode(std::span<const std::uint8_t> bytes);

// The largest message the agent accepts from the control plane (4 MiB).
inline constexpr std::size_t MAX_MESSAGE_SIZE = 4194304;

// "Error, decoded message length too large: found N bytes, the limit is: 4194304 bytes"
std::string message_too_large_text(std::size_t found);

}  // namespace quellmar::wire

// The gRPC message framing of HTTP/2 DATA: a flag byte (compressed or not), a 4-byte big-endian
// length, then the message. No I/O here; the channel feeds received bytes in arbitrary pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "grpc/status.h"

namespace quellmar::grpc {

inline constexpr std::size_t FRAME_HEADER_SIZE = 5;
// The largest message a response may carry.
inline constexpr std::size_t MAX_RECEIVE_MESSAGE_SIZE = 4194304;

// "Error, decoded message length too large: found <n> bytes, the limit is: 4194304 bytes"
std::string message_too_large_text(std::uint64_t length);

// Appends the frame of an uncompressed message to `out`.
void append_frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> message);

class FrameDecoder {
 public:
  explicit FrameDecoder(std::size_t max_message = MAX_RECEIVE_MESSAGE_SIZE) : max_(max_message) {}

  // Takes the next received bytes; complete messages are appended to `messages`. After a failure
  // (oversize or compressed message) every later call returns that same failure again.
  std::optional<Status> feed(std::span<const std::uint8_t> data,
                             std::vector<std::vector<std::uint8_t>>& messages);

  // True while a message has started but is not complete.
  bool mid_message() const noexcept { return !header_.empty() || have_length_; }

 private:
  std::size_t max_;
  std::vector<std::uint8_t> header_;
  std::vector<std::uint8_t> body_;
  std::size_t length_ = 0;
  bool have_length_ = false;
  std::optional<Status> failure_;
};

}  // namespace quellmar::grpc

/*
 * Builds and parses the five-byte gRPC message prefix. append_frame writes the flag byte and the
 * big-endian length in front of one message. FrameDecoder::feed keeps a partial prefix and body
 * between calls, so bytes may arrive split at any point. Once it records a failure, it returns
 * that same Status on every later call without reading more input.
 */
#include "grpc/framing.h"

#include <algorithm>

#include <fmt/format.h>

namespace quellmar::grpc {

std::string message_too_large_text(std::uint64_t length) {
  return fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
                     length, MAX_RECEIVE_MESSAGE_SIZE);
}

void append_frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> message) {
  // The length is written as 32 bits; a 2-byte message gets the prefix 00 00 00 00 02.
  auto n = static_cast<std::uint32_t>(message.size());
  out.reserve(out.size() + FRAME_HEADER_SIZE + message.size());
  // Flag byte 0 marks the message as uncompressed.
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>(n >> 24));
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), message.begin(), message.end());
}

std::optional<Status> FrameDecoder::feed(std::span<const std::uint8_t> data,
                                         std::vector<std::vector<std::uint8_t>>& messages) {
  if (failure_) return failure_;
  while (!data.empty()) {
    if (!have_length_) {
      // Completes the prefix from whatever bytes are left, so a prefix split 2 + 3 across two
      // calls is joined here.
      std::size_t take = std::min(FRAME_HEADER_SIZE - header_.size(), data.size());
      header_.insert(header_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
      data = data.subspan(take);
      if (header_.size() < FRAME_HEADER_SIZE) break;
      std::uint8_t flag = header_[0];
      std::uint64_t length = (std::uint64_t{header_[1]} << 24) | (std::uint64_t{header_[2]} << 16) |
                             (std::uint64_t{header_[3]} << 8) | std::uint64_t{header_[4]};
      // Cleared now, so that from here on mid_message reports the body state through have_length_.
      header_.clear();
      if (flag == 1) {
        // No encoding was offered, so a compressed message cannot be read.
        failure_ = Status(
            Code::Internal,
            "protocol error: received message with compressed-flag but no grpc-encoding was specified");
        return failure_;
      }
      if (flag != 0) {
        failure_ = Status(Code::Internal,
                          fmt::format("protocol error: received message with invalid compression flag: {} "
                                      "(valid flags are 0 and 1)",
                                      flag));
        return failure_;
      }
      // A length equal to the limit is accepted; one byte more fails with OutOfRange.
      if (length > max_) {
        failure_ = Status(Code::OutOfRange, message_too_large_text(length));
        return failure_;
      }
      length_ = static_cast<std::size_t>(length);
      have_length_ = true;
      body_.clear();
      body_.reserve(length_);
    }
    // Reached in the same pass as the prefix, so a zero-length message is pushed at once even when
    // no data bytes follow it.
    std::size_t take = std::min(length_ - body_.size(), data.size());
    body_.insert(body_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data = data.subspan(take);
    if (body_.size() == length_) {
      messages.push_back(std::move(body_));
      // Resets the moved-from vector to a known empty state before the next message begins.
      body_ = {};
      have_length_ = false;
    }
  }
  return std::nullopt;
}

}  // namespace quellmar::grpc

/*
 * Grows the send batch's arena, the single buffer in which queued datagrams lie side by side.
 */
#include "rt/udp_batch.h"

#include <algorithm>

namespace quellmar::rt {

std::span<std::uint8_t> UdpSendBatch::reserve(std::size_t n) {
  if (arena_capacity_ - arena_size_ < n) {
    // The new capacity is enough to fit the request and at least double, with 64 KiB as the floor.
    // For example, 64 KiB holding 60 KiB grows to 128 KiB for a 10 KiB request. Only the used
    // bytes are copied, and earlier spans and arena() pointers no longer point into the arena.
    const std::size_t capacity = std::max({arena_size_ + n, 2 * arena_capacity_, std::size_t{64} << 10});
    std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[capacity]);
    if (arena_size_) std::memcpy(grown.get(), arena_.get(), arena_size_);
    arena_ = std::move(grown);
    arena_capacity_ = capacity;
  }
  return {arena_.get() + arena_size_, n};
}

}  // namespace quellmar::rt

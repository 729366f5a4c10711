/*
 * Fills bursts packet by packet and recycles them. A burst lays packets end to end in one buffer:
 * room() exposes the free tail, and commit() records what was written there as the next entry.
 * take() hands out a kept or new burst and counts it as out; dropping the handle clears the burst,
 * gives it back to its pool and can call the room callback.
 */
#include "rt/packet_burst.h"

#include <cstring>

namespace quellmar::rt {

PacketBurst::PacketBurst(std::size_t capacity, std::size_t max_packets)
    : capacity_(capacity), max_packets_(max_packets), bytes_(new std::uint8_t[capacity]) {
  entries_.reserve(max_packets);
}

std::span<std::uint8_t> PacketBurst::room(std::size_t n) noexcept {
  if (full() || capacity_ - used_ < n) return {};
  return {bytes_.get() + used_, n};
}

void PacketBurst::commit(std::size_t n, const PacketOffload& offload) noexcept {
  // The entry starts where the previous packet ended, which is the place room() pointed at.
  entries_.push_back({static_cast<std::uint32_t>(used_), static_cast<std::uint32_t>(n), offload});
  used_ += n;
}

bool PacketBurst::push(std::span<const std::uint8_t> packet, const PacketOffload& offload) noexcept {
  auto r = room(packet.size());
  if (r.size() != packet.size()) return false;
  // An empty packet's data pointer may be null, which memcpy must not get even for zero bytes.
  if (!packet.empty()) std::memcpy(r.data(), packet.data(), packet.size());
  commit(packet.size(), offload);
  return true;
}

std::shared_ptr<BurstPool> BurstPool::make(std::size_t capacity, std::size_t max_packets, std::size_t keep,
                                           std::size_t limit) {
  return std::make_shared<BurstPool>(capacity, max_packets, keep, limit);
}

BurstPool::BurstPool(std::size_t capacity, std::size_t max_packets, std::size_t keep, std::size_t limit)
    : capacity_(capacity), max_packets_(max_packets), keep_(keep), limit_(limit) {}

BurstPool::Handle BurstPool::take() {
  std::unique_ptr<PacketBurst> burst;
  {
    std::lock_guard lock(mutex_);
    if (limit_ && out_ == limit_) return Handle(nullptr, Return{});
    // The burst is counted as out before the allocation below, which runs with the lock dropped,
    // so concurrent takes stay within the limit.
    ++out_;
    if (!free_.empty()) {
      burst = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!burst) {
    try {
      burst = std::make_unique<PacketBurst>(capacity_, max_packets_);
    } catch (...) {
      // Undo the count so that a failed allocation does not use up the limit.
      std::lock_guard lock(mutex_);
      --out_;
      throw;
    }
  }
  return Handle(burst.release(), Return{shared_from_this()});
}

void BurstPool::Return::operator()(PacketBurst* burst) const noexcept {
  if (pool) {
    pool->give_back(burst);
  } else {
    delete burst;
  }
}

void BurstPool::give_back(PacketBurst* burst) noexcept {
  std::unique_ptr<PacketBurst> owned(burst);
  owned->clear();
  std::lock_guard lock(mutex_);
  // Read before the decrement: with limit 4 and 4 out, this return brings the count to 3 and calls
  // the callback if one is set.
  const bool was_exhausted = limit_ && out_.load(std::memory_order_relaxed) == limit_;
  out_.fetch_sub(1, std::memory_order_release);
  if (was_exhausted && on_room_) on_room_(on_room_context_);
  // A burst that is not kept, including one the vector cannot take, is freed when owned goes out
  // of scope.
  if (free_.size() < keep_) {
    try {
      free_.push_back(std::move(owned));
    } catch (...) {
    }
  }
}

void BurstPool::on_room(void (*call)(void*) noexcept, void* context) noexcept {
  std::lock_guard lock(mutex_);
  on_room_ = call;
  on_room_context_ = context;
}

BurstHandle one_packet_burst(std::span<const std::uint8_t> packet, const PacketOffload& offload) {
  // A pool of its own that keeps none, so the burst is freed on return; the handle keeps that pool
  // alive until then.
  auto burst = BurstPool::make(packet.size(), 1, 0)->take();
  burst->push(packet, offload);
  return burst;
}

}  // namespace quellmar::rt

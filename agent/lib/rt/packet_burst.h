// IP packets handed between the TUN tasks and the data plane in one piece: one buffer with the
// packets side by side and, for each, where it lies and what the device left to do with it. Bursts
// come from a pool and go back to it when their handle is dropped, so a busy packet path allocates
// nothing per packet, and hands over a whole burst where it handed over a packet.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace quellmar::rt {

// What a packet read from a TUN device with segmentation offload still needs before it goes on.
struct PacketOffload {
  // A large packet to be cut into packets of this many payload bytes each (the last may be
  // shorter): TCP segments over IPv4, or with `udp` UDP datagrams over IPv4. 0: one packet.
  std::uint16_t segment_size = 0;
  // The transport checksum at checksum_start + checksum_offset holds only the pseudo-header's sum.
  bool needs_checksum = false;
  std::uint16_t checksum_start = 0;
  std::uint16_t checksum_offset = 0;
  bool udp = false;

  bool none() const noexcept { return segment_size == 0 && !needs_checksum; }
};

class PacketBurst {
 public:
  // Room for `capacity` bytes of packets and at most `max_packets` packets.
  PacketBurst(std::size_t capacity, std::size_t max_packets);

  // Where the next packet of up to `n` bytes goes, or an empty span when the burst cannot take
  // another packet of that size. What is written there becomes a packet with commit().
  std::span<std::uint8_t> room(std::size_t n) noexcept;
  // The first `n` bytes of the last room() are the next packet.
  void commit(std::size_t n, const PacketOffload& offload = {}) noexcept;
  // room(n) and commit(n) at once, for a packet whose bytes are written later and whose length is
  // then trimmed: its index, or -1 when it does not fit.
  std::ptrdiff_t reserve(std::size_t n) noexcept {
    if (full() || capacity_ - used_ < n) return -1;
    commit(n);
    return static_cast<std::ptrdiff_t>(entries_.size() - 1);
  }
  // Packet `i` keeps only its first `n` bytes; an empty packet is one that writers skip.
  void trim(std::size_t i, std::size_t n) noexcept {
    if (n < entries_[i].length) entries_[i].length = static_cast<std::uint32_t>(n);
  }
  // Copies `packet` in; false when it does not fit.
  bool push(std::span<const std::uint8_t> packet, const PacketOffload& offload = {}) noexcept;

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  bool full() const noexcept { return entries_.size() == max_packets_; }
  std::span<std::uint8_t> operator[](std::size_t i) noexcept {
    return {bytes_.get() + entries_[i].offset, entries_[i].length};
  }
  std::span<const std::uint8_t> operator[](std::size_t i) const noexcept {
    return {bytes_.get() + entries_[i].offset, entries_[i].length};
  }
  const PacketOffload& offload(std::size_t i) const noexcept { return entries_[i].offload; }
  void clear() noexcept {
    entries_.clear();
    used_ = 0;
  }

 private:
  struct Entry {
    std::uint32_t offset;
    std::uint32_t length;
    PacketOffload offload;
  };
  std::size_t capacity_;
  std::size_t max_packets_;
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t used_ = 0;
  std::vector<Entry> entries_;
};

// Bursts of one size for reuse. A burst taken from the pool goes back to it, emptied, when its
// handle is dropped, on whichever thread; the pool keeps up to `keep` of them for the next take.
// With a `limit`, at most that many bursts are out at once and take() gives none beyond it, which
// bounds what waits in the channel that carries them. One lock per take and per return.
class BurstPool : public std::enable_shared_from_this<BurstPool> {
 public:
  struct Return {
    std::shared_ptr<BurstPool> pool;
    void operator()(PacketBurst* burst) const noexcept;
  };
  using Handle = std::unique_ptr<PacketBurst, Return>;

  static std::shared_ptr<BurstPool> make(std::size_t capacity, std::size_t max_packets, std::size_t keep,
                                         std::size_t limit = 0);
  BurstPool(std::size_t capacity, std::size_t max_packets, std::size_t keep, std::size_t limit);

  // An empty burst, or a null handle when `limit` bursts are out.
  Handle take();
  // Whether `limit` bursts are out, so that take() gives none; a moment's answer.
  bool exhausted() const noexcept { return limit_ && out_.load(std::memory_order_acquire) == limit_; }
  // Called, on the thread that returns it, whenever a burst comes back to an exhausted pool; null
  // for none. A caller that waits for room sets it before it checks exhausted(), so no return is
  // missed.
  void on_room(void (*call)(void*) noexcept, void* context) noexcept;

 private:
  void give_back(PacketBurst* burst) noexcept;

  const std::size_t capacity_, max_packets_, keep_, limit_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<PacketBurst>> free_;
  std::atomic<std::size_t> out_ = 0;  // changed under the mutex
  void (*on_room_)(void*) noexcept = nullptr;
  void* on_room_context_ = nullptr;
};

using BurstHandle = BurstPool::Handle;

// A burst of its own holding one packet (for a caller with a single packet to hand over).
BurstHandle one_packet_burst(std::span<const std::uint8_t> packet, const PacketOffload& offload = {});

}  // namespace quellmar::rt

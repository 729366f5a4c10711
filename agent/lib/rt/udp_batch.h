// Batched datagram I/O on a UDP socket, never waiting: what the socket holds is received into a
// batch, and queued datagrams go out in as few system calls as the platform allows. The platform file
// makes the calls (recvmmsg and sendmmsg on Linux, with UDP receive and segmentation offload where the
// kernel has them); the caller waits for readiness itself when a call reports that the socket would
// block. Offload never changes what is on the wire: every datagram stays a datagram of its own size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace quellmar::rt {

using UdpHandle = boost::asio::ip::udp::socket::native_handle_type;

class UdpReceiveBatch {
 public:
  struct Datagram {
    std::span<const std::uint8_t> bytes;  // in the batch's storage, at most `max_datagram` bytes
    std::size_t length = 0;               // the datagram's real length: more than max_datagram when cut
    boost::asio::ip::udp::endpoint from;
    std::error_code error;  // set for an entry that stands for a failed receive
  };

  // At most `datagrams` datagrams of up to `max_datagram` bytes each per fill, unless the platform
  // receives trains of datagrams that the kernel coalesced (each datagram is still an entry of its
  // own). The storage reads as zeros until the kernel writes into it, and is reused.
  UdpReceiveBatch(std::size_t datagrams, std::size_t max_datagram);
  ~UdpReceiveBatch();
  UdpReceiveBatch(const UdpReceiveBatch&) = delete;
  UdpReceiveBatch& operator=(const UdpReceiveBatch&) = delete;

  bool empty() const noexcept { return head_ == entries_.size(); }
  const Datagram& front() const noexcept { return entries_[head_]; }
  void pop() noexcept { ++head_; }

  // Only when empty: receives what the socket holds, up to one batch. False when nothing was
  // waiting. A failed receive becomes an entry of its own, so each error is reported once. Receive
  // offload is asked for at the first fill: a train that arrived before it is handed over as
  // separate datagrams, and what read the socket before (a STUN query) saw plain datagrams.
  bool fill(UdpHandle socket);

  // System calls that received something, and the datagrams they gave, since the batch was made.
  std::uint64_t receive_calls() const noexcept { return calls_; }
  std::uint64_t datagrams_received() const noexcept { return datagrams_; }

 private:
  struct Platform;
  std::size_t max_datagram_;
  std::vector<Datagram> entries_;
  std::size_t head_ = 0;
  std::uint64_t calls_ = 0;
  std::uint64_t datagrams_ = 0;
  std::unique_ptr<Platform> platform_;
};

// Waits at most `ms` milliseconds for `socket` to take a datagram, on a thread that may block; false
// when it did not within that time.
bool wait_writable(UdpHandle socket, int ms) noexcept;

class UdpSendBatch {
 public:
  UdpSendBatch();
  ~UdpSendBatch();
  UdpSendBatch(const UdpSendBatch&) = delete;
  UdpSendBatch& operator=(const UdpSendBatch&) = delete;
  UdpSendBatch(UdpSendBatch&&) noexcept;
  UdpSendBatch& operator=(UdpSendBatch&&) noexcept;

  void add(std::span<const std::uint8_t> bytes, const boost::asio::ip::udp::endpoint& to) {
    auto room = reserve(bytes.size());
    if (!bytes.empty()) std::memcpy(room.data(), bytes.data(), bytes.size());
    commit(bytes.size(), to);
  }
  // Room for the next datagram of up to `n` bytes, to be written in place; valid until the next
  // call. commit() queues its first `length` bytes and gives the datagram's number in the batch.
  std::span<std::uint8_t> reserve(std::size_t n);
  std::size_t commit(std::size_t length, const boost::asio::ip::udp::endpoint& to) {
    entries_.push_back({arena_size_, length, to, false});
    arena_size_ += length;
    return entries_.size() - 1;
  }
  // Where the queued datagrams lie: a datagram's bytes are at its offset from here. Moves while
  // datagrams are added.
  std::uint8_t* arena() noexcept { return arena_.get(); }
  std::size_t offset_of(const std::uint8_t* p) const noexcept {
    return static_cast<std::size_t>(p - arena_.get());
  }
  // Datagram `i` (from commit) is not sent after all.
  void cancel(std::size_t i) noexcept { entries_[i].cancelled = true; }
  bool empty() const noexcept { return next_ == entries_.size(); }
  std::size_t queued() const noexcept { return entries_.size() - next_; }

  enum class Flush { Done, WouldBlock };
  // Sends what is queued, in order. Done: every datagram was sent or failed (a failure is not
  // reported: datagrams are best effort), and the batch is empty. WouldBlock: the socket has no room;
  // what is left stays queued for the next call.
  Flush flush(UdpHandle socket);

  // System calls that sent something, and the datagrams they carried, since the batch was made.
  std::uint64_t send_calls() const noexcept { return calls_; }
  std::uint64_t datagrams_sent() const noexcept { return datagrams_; }

 private:
  struct Entry {
    std::size_t offset;
    std::size_t length;
    boost::asio::ip::udp::endpoint to;
    bool cancelled;
  };
  struct Platform;
  void reset() noexcept {
    arena_size_ = 0;
    entries_.clear();
    next_ = 0;
  }
  // The queued datagrams side by side; grown as needed, never shrunk, not zero-filled.
  std::unique_ptr<std::uint8_t[]> arena_;
  std::size_t arena_size_ = 0;
  std::size_t arena_capacity_ = 0;
  std::vector<Entry> entries_;
  std::size_t next_ = 0;
  std::uint64_t calls_ = 0;
  std::uint64_t datagrams_ = 0;
  std::unique_ptr<Platform> platform_;
};

}  // namespace quellmar::rt

// Batched datagram I/O on a UDP socket, never waiting: what the socket holds is received into a
// batch of fixed-size slots, and queued datagrams go out in as few system calls as the platform
// allows. The platform file makes the calls (recvmmsg and sendmmsg on Linux); the caller waits for
// readiness itself when a call reports that the socket would block.
#pragma once

#include <cstddef>
#include <cstdint>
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
    std::span<const std::uint8_t> bytes;  // in its slot, cut to the slot's size
    std::size_t length = 0;               // the datagram's real length: more than the slot when cut
    boost::asio::ip::udp::endpoint from;
    std::error_code error;  // set for an entry that stands for a failed receive
  };

  // The slots are zero-filled once and reused.
  UdpReceiveBatch(std::size_t slots, std::size_t slot_size);
  ~UdpReceiveBatch();
  UdpReceiveBatch(const UdpReceiveBatch&) = delete;
  UdpReceiveBatch& operator=(const UdpReceiveBatch&) = delete;

  bool empty() const noexcept { return head_ == entries_.size(); }
  const Datagram& front() const noexcept { return entries_[head_]; }
  void pop() noexcept { ++head_; }

  // Only when empty: receives what the socket holds, up to one batch. False when nothing was
  // waiting. A failed receive becomes an entry of its own, so each error is reported once.
  bool fill(UdpHandle socket);

  std::size_t slot_size() const noexcept { return slot_size_; }

 private:
  struct Platform;
  std::size_t slot_size_;
  std::vector<std::uint8_t> storage_;
  std::vector<Datagram> entries_;
  std::size_t head_ = 0;
  std::unique_ptr<Platform> platform_;
};

class UdpSendBatch {
 public:
  UdpSendBatch();
  ~UdpSendBatch();
  UdpSendBatch(const UdpSendBatch&) = delete;
  UdpSendBatch& operator=(const UdpSendBatch&) = delete;
  UdpSendBatch(UdpSendBatch&&) noexcept;
  UdpSendBatch& operator=(UdpSendBatch&&) noexcept;

  void add(std::span<const std::uint8_t> bytes, const boost::asio::ip::udp::endpoint& to) {
    entries_.push_back({arena_.size(), bytes.size(), to});
    arena_.insert(arena_.end(), bytes.begin(), bytes.end());
  }
  bool empty() const noexcept { return next_ == entries_.size(); }
  std::size_t queued() const noexcept { return entries_.size() - next_; }

  enum class Flush { Done, WouldBlock };
  // Sends what is queued, in order. Done: every datagram was sent or failed (a failure is not
  // reported: datagrams are best effort), and the batch is empty. WouldBlock: the socket has no room;
  // what is left stays queued for the next call.
  Flush flush(UdpHandle socket);

 private:
  struct Entry {
    std::size_t offset;
    std::size_t length;
    boost::asio::ip::udp::endpoint to;
  };
  struct Platform;
  void reset() noexcept {
    arena_.clear();
    entries_.clear();
    next_ = 0;
  }
  std::vector<std::uint8_t> arena_;
  std::vector<Entry> entries_;
  std::size_t next_ = 0;
  std::unique_ptr<Platform> platform_;
};

}  // namespace quellmar::rt

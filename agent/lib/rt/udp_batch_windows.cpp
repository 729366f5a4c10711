// Windows: Winsock has no calls that move several datagrams at once, so a batch is a loop of
// non-blocking recvfrom and sendto calls on the socket, switched to non-blocking mode at first use.
#include <winsock2.h>

#include <algorithm>

#include "rt/udp_batch.h"

namespace quellmar::rt {

namespace {

void make_non_blocking(UdpHandle socket) {
  u_long on = 1;
  ::ioctlsocket(socket, FIONBIO, &on);
}

}  // namespace

struct UdpReceiveBatch::Platform {
  UdpHandle non_blocking = INVALID_SOCKET;
  std::vector<std::uint8_t> storage;  // one slot of max_datagram bytes per datagram
};

UdpReceiveBatch::UdpReceiveBatch(std::size_t datagrams, std::size_t max_datagram)
    : max_datagram_(max_datagram), platform_(std::make_unique<Platform>()) {
  platform_->storage.assign(datagrams * max_datagram, 0);
  entries_.reserve(datagrams);
}

UdpReceiveBatch::~UdpReceiveBatch() = default;

bool UdpReceiveBatch::fill(UdpHandle socket) {
  if (platform_->non_blocking != socket) {
    make_non_blocking(socket);
    platform_->non_blocking = socket;
  }
  entries_.clear();
  head_ = 0;
  const std::size_t slot_size = max_datagram_;
  const std::size_t slots = platform_->storage.size() / slot_size;
  while (entries_.size() < slots) {
    Datagram d;
    std::uint8_t* slot = platform_->storage.data() + entries_.size() * slot_size;
    int from_len = static_cast<int>(d.from.capacity());
    const int n = ::recvfrom(socket, reinterpret_cast<char*>(slot), static_cast<int>(slot_size), 0,
                             d.from.data(), &from_len);
    if (n >= 0) {
      d.from.resize(static_cast<std::size_t>(from_len));
      d.length = static_cast<std::size_t>(n);
      d.bytes = {slot, d.length};
      entries_.push_back(d);
      ++datagrams_;
      continue;
    }
    const int err = ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK) break;
    if (err == WSAEMSGSIZE) {
      // The datagram did not fit its slot: Winsock gives its first bytes and drops the rest without
      // saying how long it was, so it is reported as one byte longer than the slot.
      d.from.resize(static_cast<std::size_t>(from_len));
      d.length = slot_size + 1;
      d.bytes = {slot, slot_size};
      entries_.push_back(d);
      ++datagrams_;
      continue;
    }
    // Any other failure is an entry of its own, reported once; the next fill tries again.
    d.error = std::error_code(err, std::system_category());
    entries_.push_back(d);
    break;
  }
  if (!entries_.empty()) ++calls_;
  return !entries_.empty();
}

struct UdpSendBatch::Platform {
  UdpHandle non_blocking = INVALID_SOCKET;
};

bool wait_writable(UdpHandle socket, int ms) noexcept {
  WSAPOLLFD p{socket, POLLWRNORM, 0};
  return ::WSAPoll(&p, 1, ms) > 0;
}

UdpSendBatch::UdpSendBatch() : platform_(std::make_unique<Platform>()) {}
UdpSendBatch::~UdpSendBatch() = default;
UdpSendBatch::UdpSendBatch(UdpSendBatch&&) noexcept = default;
UdpSendBatch& UdpSendBatch::operator=(UdpSendBatch&&) noexcept = default;

UdpSendBatch::Flush UdpSendBatch::flush(UdpHandle socket) {
  if (platform_->non_blocking != socket) {
    make_non_blocking(socket);
    platform_->non_blocking = socket;
  }
  while (next_ < entries_.size()) {
    const Entry& e = entries_[next_];
    if (e.cancelled) {
      ++next_;
      continue;
    }
    const int n = ::sendto(socket, reinterpret_cast<const char*>(arena_.get() + e.offset),
                           static_cast<int>(e.length), 0, e.to.data(), static_cast<int>(e.to.size()));
    if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) return Flush::WouldBlock;
    if (n >= 0) {
      ++calls_;
      ++datagrams_;
    }
    ++next_;  // sent, or failed: the send errors of datagrams are not reported
  }
  reset();
  return Flush::Done;
}

}  // namespace quellmar::rt

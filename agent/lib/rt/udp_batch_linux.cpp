// Linux: recvmmsg and sendmmsg, both with MSG_DONTWAIT.
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "rt/udp_batch.h"

namespace quellmar::rt {

namespace {
// Datagrams per system call.
constexpr std::size_t SEND_BATCH = 64;
}  // namespace

struct UdpReceiveBatch::Platform {
  std::vector<mmsghdr> messages;
  std::vector<iovec> parts;
};

UdpReceiveBatch::UdpReceiveBatch(std::size_t slots, std::size_t slot_size)
    : slot_size_(slot_size),
      storage_(slots * slot_size, 0),
      entries_(),
      platform_(std::make_unique<Platform>()) {
  entries_.reserve(slots);
  platform_->messages.resize(slots);
  platform_->parts.resize(slots);
  for (std::size_t i = 0; i < slots; ++i) platform_->parts[i] = {storage_.data() + i * slot_size, slot_size};
}

UdpReceiveBatch::~UdpReceiveBatch() = default;

bool UdpReceiveBatch::fill(UdpHandle socket) {
  entries_.clear();
  head_ = 0;
  const std::size_t slots = platform_->messages.size();
  entries_.resize(slots);
  for (std::size_t i = 0; i < slots; ++i) {
    msghdr& h = platform_->messages[i].msg_hdr;
    h = msghdr{};
    h.msg_name = entries_[i].from.data();
    h.msg_namelen = static_cast<socklen_t>(entries_[i].from.capacity());
    h.msg_iov = &platform_->parts[i];
    h.msg_iovlen = 1;
  }
  int n;
  do {
    // MSG_TRUNC: each message's length is the datagram's real one, so one longer than its slot is
    // seen as such instead of being handled cut short.
    n = ::recvmmsg(socket, platform_->messages.data(), static_cast<unsigned>(slots), MSG_DONTWAIT | MSG_TRUNC,
                   nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      entries_.clear();
      return false;
    }
    entries_.resize(1);
    entries_[0] = Datagram{};
    entries_[0].error = std::error_code(err, std::system_category());
    return true;
  }
  entries_.resize(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    Datagram& d = entries_[i];
    const mmsghdr& m = platform_->messages[i];
    d.length = m.msg_len;
    d.bytes = {storage_.data() + i * slot_size_, std::min<std::size_t>(m.msg_len, slot_size_)};
    d.from.resize(m.msg_hdr.msg_namelen);
    d.error = {};
  }
  return true;
}

struct UdpSendBatch::Platform {
  std::array<mmsghdr, SEND_BATCH> messages{};
  std::array<iovec, SEND_BATCH> parts{};
};

UdpSendBatch::UdpSendBatch() : platform_(std::make_unique<Platform>()) {}
UdpSendBatch::~UdpSendBatch() = default;
UdpSendBatch::UdpSendBatch(UdpSendBatch&&) noexcept = default;
UdpSendBatch& UdpSendBatch::operator=(UdpSendBatch&&) noexcept = default;

UdpSendBatch::Flush UdpSendBatch::flush(UdpHandle socket) {
  while (next_ < entries_.size()) {
    const std::size_t count = std::min(SEND_BATCH, entries_.size() - next_);
    for (std::size_t i = 0; i < count; ++i) {
      Entry& e = entries_[next_ + i];
      platform_->parts[i] = {arena_.data() + e.offset, e.length};
      msghdr& h = platform_->messages[i].msg_hdr;
      h = msghdr{};
      h.msg_name = e.to.data();
      h.msg_namelen = static_cast<socklen_t>(e.to.size());
      h.msg_iov = &platform_->parts[i];
      h.msg_iovlen = 1;
    }
    const int n = ::sendmmsg(socket, platform_->messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
    if (n > 0) {
      next_ += static_cast<std::size_t>(n);
      continue;
    }
    const int err = errno;
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return Flush::WouldBlock;
    ++next_;  // this one failed; the send errors of datagrams are not reported
  }
  reset();
  return Flush::Done;
}

}  // namespace quellmar::rt

// Linux: recvmmsg and sendmmsg, both with MSG_DONTWAIT. Where the kernel has them, receive offload
// (UDP_GRO: the kernel hands over a train of datagrams of one source and one size, the last possibly
// shorter, with the size beside it) and segmentation offload (UDP_SEGMENT: one message carries a
// train of datagrams for one destination, cut by the kernel after one pass through its stack). On a
// veth or loopback path a train then stays one packet from the sending socket to the receiving one.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "rt/udp_batch.h"

namespace quellmar::rt {

namespace {

// Messages per system call.
constexpr std::size_t SEND_BATCH = 64;
// Datagrams per segmentation-offload message: the kernel takes at most 64, and the whole train stays
// within one IPv4 packet's 64 KiB.
constexpr std::size_t MAX_SEGMENTS = 64;
constexpr std::size_t MAX_TRAIN_BYTES = 65535 - 20 - 8;
// Receive offload: messages per receive, each as large as a coalesced train can be.
constexpr std::size_t TRAIN_MESSAGES = 8;
constexpr std::size_t TRAIN_BYTES = 65536;

struct FreeDeleter {
  void operator()(std::uint8_t* p) const noexcept { std::free(p); }
};
// calloc: large blocks come from fresh zero pages, which stay out of the resident set until the
// kernel writes a datagram into them.
std::unique_ptr<std::uint8_t, FreeDeleter> zeroed(std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(std::calloc(n, 1));
  if (!p) throw std::bad_alloc();
  return std::unique_ptr<std::uint8_t, FreeDeleter>(p);
}

constexpr std::size_t CONTROL_SPACE = CMSG_SPACE(sizeof(int));

}  // namespace

struct UdpReceiveBatch::Platform {
  enum class Offload { Unknown, On, Off };
  Offload offload = Offload::Unknown;
  std::size_t datagrams = 0;  // per fill without receive offload
  std::size_t messages = 0;
  std::size_t slot_size = 0;
  std::unique_ptr<std::uint8_t, FreeDeleter> storage;
  std::vector<mmsghdr> headers;
  std::vector<iovec> parts;
  std::vector<boost::asio::ip::udp::endpoint> sources;
  std::vector<std::array<std::uint8_t, CONTROL_SPACE>> control;

  void layout(std::size_t count, std::size_t size) {
    messages = count;
    slot_size = size;
    storage = zeroed(count * size);
    headers.assign(count, mmsghdr{});
    parts.resize(count);
    sources.resize(count);
    control.resize(count);
    for (std::size_t i = 0; i < count; ++i) parts[i] = {storage.get() + i * size, size};
  }

  // Receive offload is asked for at the first receive, so that what used the socket before (the
  // STUN query, with a buffer of its own) saw plain datagrams.
  void choose(UdpHandle socket, std::size_t max_datagram) {
    const int on = 1;
    if (::setsockopt(socket, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0) {
      offload = Offload::On;
      layout(TRAIN_MESSAGES, TRAIN_BYTES);
    } else {
      offload = Offload::Off;
      layout(datagrams, max_datagram);
    }
  }
};

UdpReceiveBatch::UdpReceiveBatch(std::size_t datagrams, std::size_t max_datagram)
    : max_datagram_(max_datagram), platform_(std::make_unique<Platform>()) {
  platform_->datagrams = datagrams;
  entries_.reserve(datagrams);
}

UdpReceiveBatch::~UdpReceiveBatch() = default;

bool UdpReceiveBatch::fill(UdpHandle socket) {
  Platform& pf = *platform_;
  if (pf.offload == Platform::Offload::Unknown) pf.choose(socket, max_datagram_);
  entries_.clear();
  head_ = 0;
  const bool trains = pf.offload == Platform::Offload::On;
  for (std::size_t i = 0; i < pf.messages; ++i) {
    msghdr& h = pf.headers[i].msg_hdr;
    h = msghdr{};
    h.msg_name = pf.sources[i].data();
    h.msg_namelen = static_cast<socklen_t>(pf.sources[i].capacity());
    h.msg_iov = &pf.parts[i];
    h.msg_iovlen = 1;
    if (trains) {
      h.msg_control = pf.control[i].data();
      h.msg_controllen = CONTROL_SPACE;
    }
  }
  int n;
  do {
    // MSG_TRUNC: each message's length is the datagram's real one, so one longer than its slot is
    // seen as such instead of being handled cut short.
    n = ::recvmmsg(socket, pf.headers.data(), static_cast<unsigned>(pf.messages), MSG_DONTWAIT | MSG_TRUNC,
                   nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return false;
    Datagram d;
    d.error = std::error_code(err, std::system_category());
    entries_.push_back(d);
    return true;
  }
  ++calls_;
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    const mmsghdr& m = pf.headers[i];
    auto& from = pf.sources[i];
    from.resize(m.msg_hdr.msg_namelen);
    const std::uint8_t* slot = pf.storage.get() + i * pf.slot_size;
    std::size_t segment = 0;
    if (trains) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&m.msg_hdr), c)) {
        if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
          int size;
          std::memcpy(&size, CMSG_DATA(c), sizeof size);
          if (size > 0) segment = static_cast<std::size_t>(size);
        }
      }
    }
    const std::size_t total = m.msg_len;
    if (segment == 0 || segment >= total) {
      Datagram d;
      d.length = total;
      d.bytes = {slot, std::min({total, pf.slot_size, max_datagram_})};
      d.from = from;
      entries_.push_back(d);
      ++datagrams_;
      continue;
    }
    // A train: every datagram but the last is `segment` bytes. Whatever of it lies past the slot
    // was cut off by the kernel and is reported like an oversize datagram.
    for (std::size_t at = 0; at < total; at += segment) {
      Datagram d;
      d.from = from;
      const std::size_t len = std::min(segment, total - at);
      if (at + len > pf.slot_size) {
        d.length = std::max(total - at, max_datagram_ + 1);
        d.bytes = {slot + std::min(at, pf.slot_size), 0};
        entries_.push_back(d);
        ++datagrams_;
        break;
      }
      d.length = len;
      d.bytes = {slot + at, std::min(len, max_datagram_)};
      entries_.push_back(d);
      ++datagrams_;
    }
  }
  return true;
}

bool wait_writable(UdpHandle socket, int ms) noexcept {
  pollfd p{socket, POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, ms);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

struct UdpSendBatch::Platform {
  bool offload = true;  // until the kernel refuses a train
  std::array<mmsghdr, SEND_BATCH> messages{};
  std::array<iovec, SEND_BATCH> parts{};
  std::array<std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))>, SEND_BATCH> control{};
  std::array<std::size_t, SEND_BATCH> counts{};  // datagrams per message
};

UdpSendBatch::UdpSendBatch() : platform_(std::make_unique<Platform>()) {}
UdpSendBatch::~UdpSendBatch() = default;
UdpSendBatch::UdpSendBatch(UdpSendBatch&&) noexcept = default;
UdpSendBatch& UdpSendBatch::operator=(UdpSendBatch&&) noexcept = default;

namespace {
bool same_destination(const boost::asio::ip::udp::endpoint& a, const boost::asio::ip::udp::endpoint& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

UdpSendBatch::Flush UdpSendBatch::flush(UdpHandle socket) {
  Platform& pf = *platform_;
  while (next_ < entries_.size()) {
    // Messages from the queue: with segmentation offload, a run of datagrams for one destination,
    // all of the first one's size but the last, which may be shorter, is one message. They lie side
    // by side in the arena, so a message is one piece of it.
    while (next_ < entries_.size() && entries_[next_].cancelled) ++next_;
    if (next_ == entries_.size()) break;
    std::size_t count = 0;
    for (std::size_t i = next_; i < entries_.size() && count < SEND_BATCH; ++count) {
      const Entry& first = entries_[i];
      std::size_t n = 1, bytes = first.length;
      if (pf.offload && first.length > 0) {
        while (i + n < entries_.size() && n < MAX_SEGMENTS) {
          const Entry& e = entries_[i + n];
          if (e.cancelled || e.length == 0 || e.length > first.length || bytes + e.length > MAX_TRAIN_BYTES ||
              !same_destination(e.to, first.to))
            break;
          bytes += e.length;
          ++n;
          if (e.length < first.length) break;
        }
      }
      pf.counts[count] = n;
      pf.parts[count] = {arena_.get() + first.offset, bytes};
      msghdr& h = pf.messages[count].msg_hdr;
      h = msghdr{};
      h.msg_name = const_cast<void*>(static_cast<const void*>(first.to.data()));
      h.msg_namelen = static_cast<socklen_t>(first.to.size());
      h.msg_iov = &pf.parts[count];
      h.msg_iovlen = 1;
      if (n > 1) {
        h.msg_control = pf.control[count].data();
        h.msg_controllen = pf.control[count].size();
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = IPPROTO_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto size = static_cast<std::uint16_t>(first.length);
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
      }
      i += n;
      // A cancelled datagram ends the messages of this call; the next call starts behind it.
      if (i < entries_.size() && entries_[i].cancelled) {
        ++count;
        break;
      }
    }
    const int n = ::sendmmsg(socket, pf.messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
    if (n > 0) {
      ++calls_;
      for (int m = 0; m < n; ++m) {
        next_ += pf.counts[m];
        datagrams_ += pf.counts[m];
      }
      continue;
    }
    const int err = errno;
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return Flush::WouldBlock;
    if (pf.counts[0] > 1) {
      // The kernel or the route's device takes no trains: EIO from a device without checksum
      // offload, EINVAL or EMSGSIZE when a datagram is larger than the device's MTU (alone it is sent
      // in IP fragments), and so on. From now on every datagram of this socket goes alone, this train
      // among them, so each meets the error it would have met alone.
      pf.offload = false;
      continue;
    }
    next_ += pf.counts[0];  // failed: the send errors of datagrams are not reported
  }
  reset();
  return Flush::Done;
}

}  // namespace quellmar::rt

// Linux layer: /dev/net/tun in layer-3 mode without packet information (IFF_TUN | IFF_NO_PI); the
// interface is configured through the classic interface ioctls on an AF_INET socket. With
// segmentation offload every packet comes and goes behind a virtio_net_hdr (IFF_VNET_HDR), and the
// kernel may hand over TCP/IPv4 packets of up to 64 KiB (TUN_F_TSO4) with the checksum left open.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "rt/channels.h"
#include "tundev/tun_device.h"

namespace quellmar::tundev {

namespace asio = boost::asio;

namespace detail {

// struct virtio_net_hdr of <linux/virtio_net.h>, which C++ cannot include (a field named `class`),
// in the host's byte order as the kernel uses it for TUN devices by default.
struct VnetHeader {
  std::uint8_t flags;
  std::uint8_t gso_type;
  std::uint16_t hdr_len;
  std::uint16_t gso_size;
  std::uint16_t csum_start;
  std::uint16_t csum_offset;
};
static_assert(sizeof(VnetHeader) == 10);
constexpr std::uint8_t VNET_NEEDS_CSUM = 1;
constexpr std::uint8_t VNET_GSO_NONE = 0, VNET_GSO_TCPV4 = 1, VNET_GSO_UDP_L4 = 5, VNET_GSO_ECN = 0x80;
// Merged segments and datagrams are TCP or UDP over IPv4 without options.
constexpr std::uint16_t IPV4_HEADER_LEN = 20, TCP_CHECKSUM_OFFSET = 16, UDP_CHECKSUM_OFFSET = 6;
// The kernel's offload flags for UDP segmentation, newer than the headers here.
constexpr unsigned TUN_F_USO4_FLAG = 0x20, TUN_F_USO6_FLAG = 0x40;

// The device both halves share. Each half has its own descriptor (a dup of the same open file), so
// its waits are registered apart from the other half's; the lock covers one read or write attempt.
struct Device {
  std::mutex io_mutex;
};

class Half {
 public:
  using WaitType = asio::posix::descriptor_base::wait_type;

  Half(asio::any_io_executor ex, int fd, std::shared_ptr<Device> device, WaitType wait_type, bool vnet)
      : vnet_(vnet),
        device_(std::move(device)),
        descriptor_(ex, fd),
        wait_type_(wait_type),
        waiter_(std::make_shared<Waiter>(ex)) {}

  // The parts of one read: the virtio header (with offload), the buffer, and a spare byte past the
  // buffer, which tells a packet that fills the buffer exactly from a longer one, whether the kernel
  // reports the truncated length or the packet's own.
  struct ReadParts {
    VnetHeader header{};
    std::uint8_t spare = 0;
    iovec parts[3];
    ReadParts(std::span<std::uint8_t> buffer)
        : parts{{&header, sizeof header}, {buffer.data(), buffer.size()}, {&spare, 1}} {}
  };

  ssize_t read_once(ReadParts& r) {
    return ::readv(descriptor_.native_handle(), vnet_ ? r.parts : r.parts + 1, vnet_ ? 3 : 2);
  }

  asio::awaitable<Result<std::size_t, std::error_code>> read(std::span<std::uint8_t> buffer,
                                                             ReadOffload& offload) {
    ReadParts r(buffer);
    auto n = co_await attempt_until_ready([&] { return read_once(r); });
    co_return finish_read(n, r.header, buffer.size(), offload);
  }

  Result<std::size_t, std::error_code> try_read(std::span<std::uint8_t> buffer, ReadOffload& offload) {
    ReadParts r(buffer);
    for (;;) {
      ssize_t n;
      int err;
      {
        std::lock_guard lock(device_->io_mutex);
        n = read_once(r);
        err = errno;
      }
      if (n >= 0) return finish_read(static_cast<std::size_t>(n), r.header, buffer.size(), offload);
      if (err == EINTR) continue;
      if (err == EWOULDBLOCK) err = EAGAIN;
      return finish_read(fail(std::error_code(err, std::system_category())), r.header, buffer.size(),
                         offload);
    }
  }

  Result<std::size_t, std::error_code> finish_read(Result<std::size_t, std::error_code> n,
                                                   const VnetHeader& header, std::size_t buffer_size,
                                                   ReadOffload& offload) {
    offload = {};
    // The interface was deleted: the descriptor stays ready and fails every read from now on, so this
    // is the device's end, not an error worth trying again.
    if (!n && n.error() == std::error_code(EBADFD, std::system_category())) return std::size_t{0};
    if (!n) return n;
    std::size_t length = *n;
    if (vnet_) {
      if (length < sizeof header) return fail(std::make_error_code(std::errc::protocol_error));
      length -= sizeof header;
      if (header.flags & VNET_NEEDS_CSUM) {
        offload.needs_checksum = true;
        offload.checksum_start = header.csum_start;
        offload.checksum_offset = header.csum_offset;
      }
      const auto gso = header.gso_type & ~VNET_GSO_ECN;
      if (gso == VNET_GSO_TCPV4 || gso == VNET_GSO_UDP_L4) {
        offload.segment_size = header.gso_size;
        offload.udp = gso == VNET_GSO_UDP_L4;
      } else if (gso != VNET_GSO_NONE) {
        // Only TSO4 and USO are asked for; anything else is a packet this layer cannot describe.
        return fail(std::make_error_code(std::errc::protocol_error));
      }
    }
    if (length > buffer_size) return fail(std::make_error_code(std::errc::message_size));
    return length;
  }

  // One packet from `pieces` put together (a merged run: its headers, then each packet's payload),
  // at most MAX_WRITE_PIECES of them.
  asio::awaitable<Result<std::size_t, std::error_code>> write(
      std::span<const std::span<const std::uint8_t>> pieces, const WriteOffload* offload = nullptr) {
    if (pieces.size() > MAX_WRITE_PIECES)
      co_return fail(std::make_error_code(std::errc::argument_list_too_long));
    // Without offload an empty header: a whole packet whose checksums the kernel checks as it would
    // for any other.
    VnetHeader header{};
    if (offload) {
      header.flags = VNET_NEEDS_CSUM;
      header.gso_type = offload->udp ? VNET_GSO_UDP_L4 : VNET_GSO_TCPV4;
      header.hdr_len = offload->header_len;
      header.gso_size = offload->segment_size;
      header.csum_start = IPV4_HEADER_LEN;
      header.csum_offset = offload->udp ? UDP_CHECKSUM_OFFSET : TCP_CHECKSUM_OFFSET;
    }
    iovec parts[MAX_WRITE_PIECES + 1];
    std::size_t count = 0;
    if (vnet_) parts[count++] = {&header, sizeof header};
    for (const auto& piece : pieces) parts[count++] = {const_cast<std::uint8_t*>(piece.data()), piece.size()};
    auto n = co_await attempt_until_ready(
        [&] { return ::writev(descriptor_.native_handle(), parts, static_cast<int>(count)); });
    if (n && vnet_) co_return *n >= sizeof header ? *n - sizeof header : 0;
    co_return n;
  }

  bool vnet() const noexcept { return vnet_; }
  bool merges_datagrams() const noexcept { return merges_datagrams_; }
  void set_merges_datagrams(bool on) noexcept { merges_datagrams_ = on; }

 private:
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : ready(ex, 1) {}
    std::atomic<bool> armed{false};
    rt::detail::Notify ready;
    std::mutex error_mutex;
    std::error_code error;
  };

  // Asio's readiness wait is not speculative: an edge that comes before the wait is queued is lost.
  // So an attempt that finds the descriptor not ready arms the wait and tries once more before it
  // waits: a packet (or room) that came between the two attempts is taken by the second, and one
  // that comes after it completes the wait already queued. A ready descriptor (a write, nearly
  // always; a read while packets wait) costs no wait at all.
  void arm() {
    if (waiter_->armed.exchange(true)) return;
    descriptor_.async_wait(wait_type_, [w = waiter_](const boost::system::error_code& ec) {
      if (ec && ec != asio::error::operation_aborted) {
        std::lock_guard lock(w->error_mutex);
        w->error = std::error_code(ec.value(), std::system_category());
      }
      w->armed.store(false);
      rt::detail::wake(w->ready);
    });
  }

  template <class Attempt>
  asio::awaitable<Result<std::size_t, std::error_code>> attempt_until_ready(Attempt attempt) {
    for (bool armed_since = false;;) {
      ssize_t n;
      int err;
      {
        std::lock_guard lock(device_->io_mutex);
        n = attempt();
        err = errno;
      }
      if (n >= 0) co_return static_cast<std::size_t>(n);
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) co_return fail(std::error_code(err, std::system_category()));
      if (!armed_since) {
        arm();
        armed_since = true;
        continue;
      }
      co_await rt::detail::wait_single(waiter_->ready);
      armed_since = false;
      std::lock_guard lock(waiter_->error_mutex);
      if (waiter_->error) co_return fail(std::exchange(waiter_->error, {}));
    }
  }

  bool vnet_;
  bool merges_datagrams_ = false;
  std::shared_ptr<Device> device_;
  asio::posix::stream_descriptor descriptor_;
  WaitType wait_type_;
  std::shared_ptr<Waiter> waiter_;
};

}  // namespace detail

namespace {

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The interface's transmit queue, in packets. The kernel sizes the device's packet ring by it and
// drops what does not fit (the queueing discipline above never holds anything back), so it is what a
// burst of datagrams from an application (a video call, QUIC, iperf3 -u) has while the reader is busy
// elsewhere: 1000 packets are 5 ms at 2 Gbit/s of 1280-byte packets. TCP keeps far less than that
// in it (the kernel bounds what one socket has queued below it to about a millisecond of its rate),
// so a ping behind a bulk transfer does not wait longer for the length. Measured with inner UDP at
// 100-2000 Mbit/s (a ring of 4 lost half the packets at 100 Mbit/s, 64 still some at 1000) and TCP
// with 1 and 4 streams (no retransmits from 16 packets on), ping during the transfers.
constexpr int TX_QUEUE_LEN = 1000;

std::string errno_text() { return std::error_code(errno, std::system_category()).message(); }

ifreq request_for(const std::string& name) {
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());  // length checked by interface_config
  return ifr;
}

void put_ipv4(sockaddr& out, const std::array<std::uint8_t, 4>& bytes) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  std::memcpy(&in.sin_addr, bytes.data(), 4);
  std::memcpy(&out, &in, sizeof in);
}

std::string dotted(const std::array<std::uint8_t, 4>& b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

}  // namespace

TunReadHalf::TunReadHalf(std::unique_ptr<detail::Half> half) : half_(std::move(half)) {}
TunReadHalf::TunReadHalf(TunReadHalf&&) noexcept = default;
TunReadHalf& TunReadHalf::operator=(TunReadHalf&&) noexcept = default;
TunReadHalf::~TunReadHalf() = default;

asio::awaitable<Result<std::size_t, std::error_code>> TunReadHalf::read(std::span<std::uint8_t> buffer) {
  ReadOffload ignored;
  co_return co_await half_->read(buffer, ignored);
}

asio::awaitable<Result<std::size_t, std::error_code>> TunReadHalf::read(std::span<std::uint8_t> buffer,
                                                                        ReadOffload& offload) {
  return half_->read(buffer, offload);
}

Result<std::size_t, std::error_code> TunReadHalf::try_read(std::span<std::uint8_t> buffer,
                                                           ReadOffload& offload) {
  return half_->try_read(buffer, offload);
}

TunWriteHalf::TunWriteHalf(std::unique_ptr<detail::Half> half) : half_(std::move(half)) {}
TunWriteHalf::TunWriteHalf(TunWriteHalf&&) noexcept = default;
TunWriteHalf& TunWriteHalf::operator=(TunWriteHalf&&) noexcept = default;
TunWriteHalf::~TunWriteHalf() = default;

asio::awaitable<Result<std::size_t, std::error_code>> TunWriteHalf::write(
    std::span<const std::uint8_t> packet) {
  const std::span<const std::uint8_t> pieces[1] = {packet};
  co_return co_await half_->write(pieces);
}

asio::awaitable<Result<std::size_t, std::error_code>> TunWriteHalf::write(
    std::span<const std::span<const std::uint8_t>> pieces, const WriteOffload& offload) {
  return half_->write(pieces, &offload);
}

bool TunWriteHalf::takes_merged_segments() const noexcept { return half_->vnet(); }

bool writes_run_the_stack() noexcept { return true; }
bool TunWriteHalf::takes_merged_datagrams() const noexcept { return half_->merges_datagrams(); }

TunDevice::TunDevice(std::unique_ptr<detail::Half> read, std::unique_ptr<detail::Half> write,
                     std::string name)
    : read_(std::move(read)), write_(std::move(write)), name_(std::move(name)) {}
TunDevice::TunDevice(TunDevice&&) noexcept = default;
TunDevice& TunDevice::operator=(TunDevice&&) noexcept = default;
TunDevice::~TunDevice() = default;

const std::string& TunDevice::name() const noexcept { return name_; }

std::pair<TunReadHalf, TunWriteHalf> TunDevice::split() && {
  return {TunReadHalf(std::move(read_)), TunWriteHalf(std::move(write_))};
}

Result<TunDevice, std::string> create_tun_device(asio::any_io_executor executor,
                                                 const TunSettings& settings) {
  auto config = interface_config(settings);
  if (!config) return fail(std::move(config).error());
  const std::string& name = config->name;

  UniqueFd tun(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (tun.get() < 0) return fail(fmt::format("cannot open /dev/net/tun: {}", errno_text()));

  // Attaches to a persistent interface of this name when one exists, otherwise creates one that
  // goes away with the last descriptor.
  ifreq ifr = request_for(name);
  ifr.ifr_flags =
      static_cast<short>(IFF_TUN | IFF_NO_PI | (settings.segmentation_offload ? IFF_VNET_HDR : 0));
  if (::ioctl(tun.get(), TUNSETIFF, &ifr) < 0) {
    return fail(fmt::format("cannot open or create tun interface {}: {}", name, errno_text()));
  }
  // A kernel that refuses the offloads still frames every packet with the header, which then says
  // that nothing is left to do. UDP segmentation (kernels from 6.2) is asked for with TCP's; a kernel
  // that takes it also takes merged datagrams on writes.
  bool udp_offload = false;
  if (settings.segmentation_offload) {
    udp_offload = ::ioctl(tun.get(), TUNSETOFFLOAD,
                          TUN_F_CSUM | TUN_F_TSO4 | detail::TUN_F_USO4_FLAG | detail::TUN_F_USO6_FLAG) == 0;
    if (!udp_offload) (void)::ioctl(tun.get(), TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4);
  }

  UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (control.get() < 0) return fail(fmt::format("cannot open a configuration socket: {}", errno_text()));

  // The address first: setting it resets the netmask to the address's class default.
  ifr = request_for(name);
  put_ipv4(ifr.ifr_addr, config->address);
  if (::ioctl(control.get(), SIOCSIFADDR, &ifr) < 0) {
    return fail(fmt::format("cannot set address {} on {}: {}", dotted(config->address), name, errno_text()));
  }
  ifr = request_for(name);
  put_ipv4(ifr.ifr_netmask, config->netmask);
  if (::ioctl(control.get(), SIOCSIFNETMASK, &ifr) < 0) {
    return fail(fmt::format("cannot set netmask {} on {}: {}", dotted(config->netmask), name, errno_text()));
  }
  ifr = request_for(name);
  ifr.ifr_mtu = static_cast<int>(config->mtu);
  if (::ioctl(control.get(), SIOCSIFMTU, &ifr) < 0) {
    return fail(fmt::format("cannot set MTU {} on {}: {}", config->mtu, name, errno_text()));
  }
  // A kernel that refuses keeps its default (500).
  ifr = request_for(name);
  ifr.ifr_qlen = TX_QUEUE_LEN;
  (void)::ioctl(control.get(), SIOCSIFTXQLEN, &ifr);
  ifr = request_for(name);
  if (::ioctl(control.get(), SIOCGIFFLAGS, &ifr) < 0) {
    return fail(fmt::format("cannot read the flags of {}: {}", name, errno_text()));
  }
  if (config->up) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
  }
  if (::ioctl(control.get(), SIOCSIFFLAGS, &ifr) < 0) {
    return fail(fmt::format("cannot set {} {}: {}", name, config->up ? "up" : "down", errno_text()));
  }

  UniqueFd second(::fcntl(tun.get(), F_DUPFD_CLOEXEC, 0));
  if (second.get() < 0) return fail(fmt::format("cannot duplicate the tun descriptor: {}", errno_text()));

  try {
    auto device = std::make_shared<detail::Device>();
    auto read_half = std::make_unique<detail::Half>(
        executor, tun.get(), device, detail::Half::WaitType::wait_read, settings.segmentation_offload);
    tun.release();
    auto write_half = std::make_unique<detail::Half>(
        executor, second.get(), device, detail::Half::WaitType::wait_write, settings.segmentation_offload);
    second.release();
    write_half->set_merges_datagrams(udp_offload);
    return TunDevice(std::move(read_half), std::move(write_half), name);
  } catch (const std::exception& e) {
    return fail(fmt::format("cannot watch the tun descriptor: {}", e.what()));
  }
}

}  // namespace quellmar::tundev

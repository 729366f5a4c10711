// Linux layer: /dev/net/tun in layer-3 mode without packet information (IFF_TUN | IFF_NO_PI); the
// interface is configured through the classic interface ioctls on an AF_INET socket.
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

// The device both halves share. Each half has its own descriptor (a dup of the same open file), so
// its waits are registered apart from the other half's; the lock covers one read or write attempt.
struct Device {
  std::mutex io_mutex;
};

class Half {
 public:
  using WaitType = asio::posix::descriptor_base::wait_type;

  Half(asio::any_io_executor ex, int fd, std::shared_ptr<Device> device, WaitType wait_type)
      : device_(std::move(device)),
        descriptor_(ex, fd),
        wait_type_(wait_type),
        waiter_(std::make_shared<Waiter>(ex)) {}

  asio::awaitable<Result<std::size_t, std::error_code>> read(std::span<std::uint8_t> buffer) {
    // A spare byte past the buffer tells a packet that fills the buffer exactly from a longer one,
    // whether the kernel reports the truncated length or the packet's own.
    std::uint8_t spare = 0;
    iovec parts[2] = {{buffer.data(), buffer.size()}, {&spare, 1}};
    auto n = co_await attempt_until_ready([&] { return ::readv(descriptor_.native_handle(), parts, 2); });
    if (n && *n > buffer.size()) co_return fail(std::make_error_code(std::errc::message_size));
    // The interface was deleted: the descriptor stays ready and fails every read from now on, so this
    // is the device's end, not an error worth trying again.
    if (!n && n.error() == std::error_code(EBADFD, std::system_category())) co_return std::size_t{0};
    co_return n;
  }

  asio::awaitable<Result<std::size_t, std::error_code>> write(std::span<const std::uint8_t> packet) {
    co_return co_await attempt_until_ready(
        [&] { return ::write(descriptor_.native_handle(), packet.data(), packet.size()); });
  }

 private:
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : ready(ex, 1) {}
    std::atomic<bool> armed{false};
    rt::detail::Notify ready;
    std::mutex error_mutex;
    std::error_code error;
  };

  // Asio's readiness wait is not speculative: an edge that comes before the wait is queued is lost.
  // So the wait is armed before each attempt, and a packet that arrives between a failed attempt
  // and the wait still completes a wait already queued.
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
    for (;;) {
      arm();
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
      co_await rt::detail::wait_single(waiter_->ready);
      std::lock_guard lock(waiter_->error_mutex);
      if (waiter_->error) co_return fail(std::exchange(waiter_->error, {}));
    }
  }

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
  return half_->read(buffer);
}

TunWriteHalf::TunWriteHalf(std::unique_ptr<detail::Half> half) : half_(std::move(half)) {}
TunWriteHalf::TunWriteHalf(TunWriteHalf&&) noexcept = default;
TunWriteHalf& TunWriteHalf::operator=(TunWriteHalf&&) noexcept = default;
TunWriteHalf::~TunWriteHalf() = default;

asio::awaitable<Result<std::size_t, std::error_code>> TunWriteHalf::write(
    std::span<const std::uint8_t> packet) {
  return half_->write(packet);
}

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
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(tun.get(), TUNSETIFF, &ifr) < 0) {
    return fail(fmt::format("cannot open or create tun interface {}: {}", name, errno_text()));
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
    auto read_half =
        std::make_unique<detail::Half>(executor, tun.get(), device, detail::Half::WaitType::wait_read);
    tun.release();
    auto write_half =
        std::make_unique<detail::Half>(executor, second.get(), device, detail::Half::WaitType::wait_write);
    second.release();
    return TunDevice(std::move(read_half), std::move(write_half), name);
  } catch (const std::exception& e) {
    return fail(fmt::format("cannot watch the tun descriptor: {}", e.what()));
  }
}

}  // namespace quellmar::tundev

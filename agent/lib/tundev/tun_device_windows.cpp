// Windows layer: a Wintun adapter. The driver library is loaded at run time; the adapter's address
// and MTU are set through the IP helper functions. The halves share the adapter's one session: a
// read takes the next packet from its receive ring (waiting on the session's read event while the
// ring is empty), a write places the packet in its send ring.
// Winsock 2 first: windows.h would otherwise bring in the old winsock.h.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <combaseapi.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include "rt/wide_text.h"
#include "tundev/tun_device.h"
#include "tundev/wintun.h"

namespace quellmar::tundev {

namespace asio = boost::asio;

namespace detail {

// The adapter and its session, shared by both halves. Declared before them, the library outlives
// the session and the adapter it made.
struct Device {
  Device(std::shared_ptr<const wintun::Api> a, wintun::AdapterHandle ad, wintun::SessionHandle s)
      : api(std::move(a)), adapter(ad), session(s) {}
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device() {
    api->end_session(session);
    api->close_adapter(adapter);
  }

  std::shared_ptr<const wintun::Api> api;
  wintun::AdapterHandle adapter;
  wintun::SessionHandle session;
  std::mutex io_mutex;
};

class Half {
 public:
  // `read_event` is a handle of our own to the session's read event (the half closes it), or null
  // for the write half.
  Half(asio::any_io_executor ex, std::shared_ptr<Device> device, HANDLE read_event)
      : device_(std::move(device)), read_event_(ex) {
    if (read_event) read_event_.assign(read_event);
  }

  // One attempt: the packet's length, 0 at the adapter's end, or an error; ERROR_NO_MORE_ITEMS
  // (as resource_unavailable_try_again) when the ring is empty.
  Result<std::size_t, std::error_code> try_read(std::span<std::uint8_t> buffer) {
    const wintun::Api& api = *device_->api;
    DWORD error = ERROR_SUCCESS;
    DWORD size = 0;
    bool too_long = false;
    {
      std::lock_guard lock(device_->io_mutex);
      BYTE* packet = api.receive_packet(device_->session, &size);
      if (!packet) {
        error = ::GetLastError();
      } else {
        too_long = size > buffer.size();
        if (!too_long) std::memcpy(buffer.data(), packet, size);
        api.release_receive_packet(device_->session, packet);
      }
    }
    if (error == ERROR_SUCCESS) {
      if (too_long) return fail(std::make_error_code(std::errc::message_size));
      return std::size_t{size};
    }
    if (error == ERROR_HANDLE_EOF) return std::size_t{0};  // the adapter is going away
    if (error == ERROR_NO_MORE_ITEMS)
      return fail(std::make_error_code(std::errc::resource_unavailable_try_again));
    return fail(std::error_code(static_cast<int>(error), std::system_category()));
  }

  asio::awaitable<Result<std::size_t, std::error_code>> read(std::span<std::uint8_t> buffer) {
    for (;;) {
      auto n = try_read(buffer);
      if (n || n.error() != std::errc::resource_unavailable_try_again) co_return n;
      // The event stays signalled while the ring holds packets, so one that arrived since the
      // attempt completes this wait at once.
      auto [ec] = co_await read_event_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return fail(std::error_code(ec.value(), std::system_category()));
    }
  }

  asio::awaitable<Result<std::size_t, std::error_code>> write(std::span<const std::uint8_t> packet) {
    if (packet.empty()) co_return std::size_t{0};
    if (packet.size() > wintun::MAX_IP_PACKET_SIZE)
      co_return fail(std::make_error_code(std::errc::message_size));
    const wintun::Api& api = *device_->api;
    DWORD error = ERROR_SUCCESS;
    {
      std::lock_guard lock(device_->io_mutex);
      BYTE* slot = api.allocate_send_packet(device_->session, static_cast<DWORD>(packet.size()));
      if (!slot) {
        error = ::GetLastError();  // ERROR_BUFFER_OVERFLOW: the ring is full
      } else {
        std::memcpy(slot, packet.data(), packet.size());
        api.send_packet(device_->session, slot);
      }
    }
    if (error != ERROR_SUCCESS)
      co_return fail(std::error_code(static_cast<int>(error), std::system_category()));
    co_return packet.size();
  }

 private:
  std::shared_ptr<Device> device_;
  asio::windows::object_handle read_event_;
};

struct DeviceFactory {
  static TunDevice make(std::unique_ptr<Half> read, std::unique_ptr<Half> write, std::string name) {
    return TunDevice(std::move(read), std::move(write), std::move(name));
  }
};

}  // namespace detail

TunReadHalf::TunReadHalf(std::unique_ptr<detail::Half> half) : half_(std::move(half)) {}
TunReadHalf::TunReadHalf(TunReadHalf&&) noexcept = default;
TunReadHalf& TunReadHalf::operator=(TunReadHalf&&) noexcept = default;
TunReadHalf::~TunReadHalf() = default;

asio::awaitable<Result<std::size_t, std::error_code>> TunReadHalf::read(std::span<std::uint8_t> buffer) {
  return half_->read(buffer);
}

// Wintun hands over whole packets only: nothing is left for the reader to finish.
asio::awaitable<Result<std::size_t, std::error_code>> TunReadHalf::read(std::span<std::uint8_t> buffer,
                                                                        ReadOffload& offload) {
  offload = {};
  return half_->read(buffer);
}

Result<std::size_t, std::error_code> TunReadHalf::try_read(std::span<std::uint8_t> buffer,
                                                           ReadOffload& offload) {
  offload = {};
  return half_->try_read(buffer);
}

TunWriteHalf::TunWriteHalf(std::unique_ptr<detail::Half> half) : half_(std::move(half)) {}
TunWriteHalf::TunWriteHalf(TunWriteHalf&&) noexcept = default;
TunWriteHalf& TunWriteHalf::operator=(TunWriteHalf&&) noexcept = default;
TunWriteHalf::~TunWriteHalf() = default;

asio::awaitable<Result<std::size_t, std::error_code>> TunWriteHalf::write(
    std::span<const std::uint8_t> packet) {
  return half_->write(packet);
}

// Never called: a Wintun adapter takes no merged packets (takes_merged_segments() and
// takes_merged_datagrams() are false).
asio::awaitable<Result<std::size_t, std::error_code>> TunWriteHalf::write(
    std::span<const std::span<const std::uint8_t>>, const WriteOffload&) {
  co_return fail(std::make_error_code(std::errc::operation_not_supported));
}

bool TunWriteHalf::takes_merged_segments() const noexcept { return false; }

bool writes_run_the_stack() noexcept { return false; }
bool TunWriteHalf::takes_merged_datagrams() const noexcept { return false; }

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

namespace wintun {

namespace {

template <class Fn>
bool resolve(const rt::DynamicLibrary& library, const char* name, Fn*& out, std::string& error) {
  auto symbol = library.symbol<Fn>(name);
  if (!symbol) {
    error = fmt::format("{} has no entry point {}: {}", LIBRARY_NAME, name, symbol.error());
    return false;
  }
  out = *symbol;
  return true;
}

std::string dotted(const std::array<std::uint8_t, 4>& b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

// Closes an adapter unless a device has taken it over.
struct AdapterGuard {
  const Api& api;
  AdapterHandle adapter;
  ~AdapterGuard() {
    if (adapter) api.close_adapter(adapter);
  }
};

constexpr std::chrono::seconds INTERFACE_WAIT{5};
constexpr std::chrono::milliseconds INTERFACE_POLL{50};

}  // namespace

Result<std::shared_ptr<const Api>, std::string> load_api() {
  auto library = rt::DynamicLibrary::load(LIBRARY_NAME);
  if (!library) return fail(fmt::format("cannot load {}: {}", LIBRARY_NAME, library.error()));
  auto api = std::make_shared<Api>(Api{std::move(library).value()});
  const rt::DynamicLibrary& lib = api->library;
  std::string error;
  bool ok = resolve(lib, "WintunCreateAdapter", api->create_adapter, error) &&
            resolve(lib, "WintunCloseAdapter", api->close_adapter, error) &&
            resolve(lib, "WintunOpenAdapter", api->open_adapter, error) &&
            resolve(lib, "WintunGetAdapterLUID", api->get_adapter_luid, error) &&
            resolve(lib, "WintunGetRunningDriverVersion", api->get_running_driver_version, error) &&
            resolve(lib, "WintunDeleteDriver", api->delete_driver, error) &&
            resolve(lib, "WintunSetLogger", api->set_logger, error) &&
            resolve(lib, "WintunStartSession", api->start_session, error) &&
            resolve(lib, "WintunEndSession", api->end_session, error) &&
            resolve(lib, "WintunGetReadWaitEvent", api->get_read_wait_event, error) &&
            resolve(lib, "WintunReceivePacket", api->receive_packet, error) &&
            resolve(lib, "WintunReleaseReceivePacket", api->release_receive_packet, error) &&
            resolve(lib, "WintunAllocateSendPacket", api->allocate_send_packet, error) &&
            resolve(lib, "WintunSendPacket", api->send_packet, error);
  if (!ok) return fail(std::move(error));
  return std::shared_ptr<const Api>(std::move(api));
}

Result<TunDevice, std::string> open_device(asio::any_io_executor executor, std::shared_ptr<const Api> api,
                                           const std::string& name, const ConfigureInterface& configure) {
  auto wide_name = rt::utf8_to_wide(name);
  if (!wide_name) return fail(fmt::format("adapter name {} is not valid text", name));

  AdapterGuard guard{*api, api->open_adapter(wide_name->c_str())};
  if (!guard.adapter) {
    GUID guid;
    if (HRESULT hr = ::CoCreateGuid(&guid); FAILED(hr)) {
      return fail(fmt::format("cannot make a GUID for adapter {}: {}", name,
                              rt::os_error_text(static_cast<unsigned long>(hr))));
    }
    guard.adapter = api->create_adapter(wide_name->c_str(), L"wintun", &guid);
    if (!guard.adapter) {
      return fail(
          fmt::format("cannot create Wintun adapter {}: {}", name, rt::os_error_text(::GetLastError())));
    }
  }

  NET_LUID luid{};
  api->get_adapter_luid(guard.adapter, &luid);
  if (auto configured = configure(luid); !configured) return fail(std::move(configured).error());

  SessionHandle session = api->start_session(guard.adapter, SESSION_CAPACITY);
  if (!session) {
    return fail(
        fmt::format("cannot start a Wintun session on {}: {}", name, rt::os_error_text(::GetLastError())));
  }
  auto device = std::make_shared<detail::Device>(api, std::exchange(guard.adapter, nullptr), session);

  // The session owns its read event; the read half waits on a duplicate of its own.
  HANDLE event = api->get_read_wait_event(session);
  HANDLE own_event = nullptr;
  if (!event || !::DuplicateHandle(::GetCurrentProcess(), event, ::GetCurrentProcess(), &own_event, 0, FALSE,
                                   DUPLICATE_SAME_ACCESS)) {
    return fail(fmt::format("cannot wait for packets of {}: {}", name, rt::os_error_text(::GetLastError())));
  }
  try {
    auto read_half = std::make_unique<detail::Half>(executor, device, own_event);
    own_event = nullptr;
    auto write_half = std::make_unique<detail::Half>(executor, device, nullptr);
    return detail::DeviceFactory::make(std::move(read_half), std::move(write_half), name);
  } catch (const std::exception& e) {
    if (own_event) ::CloseHandle(own_event);
    return fail(fmt::format("cannot wait for packets of {}: {}", name, e.what()));
  }
}

Result<std::monostate, std::string> configure_interface(const NET_LUID& luid, const InterfaceConfig& config) {
  const std::string& name = config.name;

  // A new adapter's IPv4 interface shows up a moment after the adapter.
  MIB_IPINTERFACE_ROW v4;
  auto deadline = std::chrono::steady_clock::now() + INTERFACE_WAIT;
  for (;;) {
    ::InitializeIpInterfaceEntry(&v4);
    v4.Family = AF_INET;
    v4.InterfaceLuid = luid;
    DWORD error = ::GetIpInterfaceEntry(&v4);
    if (error == NO_ERROR) break;
    if (error != ERROR_NOT_FOUND || std::chrono::steady_clock::now() >= deadline) {
      return fail(fmt::format("the IPv4 interface of {} did not appear within {} s: {}", name,
                              INTERFACE_WAIT.count(), rt::os_error_text(error)));
    }
    std::this_thread::sleep_for(INTERFACE_POLL);
  }

  MIB_UNICASTIPADDRESS_ROW address;
  ::InitializeUnicastIpAddressEntry(&address);
  address.InterfaceLuid = luid;
  address.Address.Ipv4.sin_family = AF_INET;
  std::memcpy(&address.Address.Ipv4.sin_addr, config.address.data(), 4);
  address.OnLinkPrefixLength = static_cast<UINT8>(config.prefix_len);
  address.DadState = IpDadStatePreferred;
  DWORD error = ::CreateUnicastIpAddressEntry(&address);
  if (error == ERROR_OBJECT_ALREADY_EXISTS) {
    // Left from an earlier run, perhaps with another prefix length: replaced whole.
    ::DeleteUnicastIpAddressEntry(&address);
    error = ::CreateUnicastIpAddressEntry(&address);
  }
  if (error != NO_ERROR) {
    return fail(fmt::format("cannot set address {}/{} on {}: {}", dotted(config.address), config.prefix_len,
                            name, rt::os_error_text(error)));
  }

  v4.NlMtu = config.mtu;
  // Windows refuses an IPv4 interface row whose site prefix length is not 0, which is what the
  // get above returns.
  v4.SitePrefixLength = 0;
  if (error = ::SetIpInterfaceEntry(&v4); error != NO_ERROR) {
    return fail(
        fmt::format("cannot set MTU {} on {} (IPv4): {}", config.mtu, name, rt::os_error_text(error)));
  }
  MIB_IPINTERFACE_ROW v6;
  ::InitializeIpInterfaceEntry(&v6);
  v6.Family = AF_INET6;
  v6.InterfaceLuid = luid;
  if (::GetIpInterfaceEntry(&v6) == NO_ERROR) {
    v6.NlMtu = config.mtu;
    if (error = ::SetIpInterfaceEntry(&v6); error != NO_ERROR) {
      return fail(
          fmt::format("cannot set MTU {} on {} (IPv6): {}", config.mtu, name, rt::os_error_text(error)));
    }
  }
  return std::monostate{};
}

}  // namespace wintun

// The up state needs no call: a Wintun adapter's link is up while a session runs on it.
Result<TunDevice, std::string> create_tun_device(asio::any_io_executor executor,
                                                 const TunSettings& settings) {
  auto config = interface_config(settings);
  if (!config) return fail(std::move(config).error());
  auto api = wintun::load_api();
  if (!api) return fail(std::move(api).error());
  const InterfaceConfig& c = *config;
  return wintun::open_device(std::move(executor), std::move(api).value(), c.name,
                             [&c](const NET_LUID& luid) { return wintun::configure_interface(luid, c); });
}

}  // namespace quellmar::tundev

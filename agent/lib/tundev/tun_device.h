// The TUN device: a layer-3 virtual interface that yields and takes whole IP packets, with no
// link-layer header and no framing. Created (or, when one of that name exists, opened) with an
// IPv4 address, netmask, MTU and up state; then split into a read half and a write half that two
// tasks use at once. The interface stays open as long as either half exists.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "rt/net_addr.h"
#include "rt/packet_burst.h"
#include "rt/result.h"

namespace quellmar::tundev {

inline constexpr std::string_view DEFAULT_ADAPTER_NAME = "wintun";

struct TunSettings {
  IpAddr address;  // IPv4
  IpAddr netmask;  // IPv4, contiguous
  std::uint32_t mtu = 0;
  bool up = false;
  std::string name = std::string(DEFAULT_ADAPTER_NAME);
  // Let the system hand over TCP/IPv4 packets larger than the MTU and packets with their transport
  // checksum left open, described by a ReadOffload each; where the platform offers nothing of the
  // kind every read is a whole packet as without it.
  bool segmentation_offload = false;
};

// What a packet read with segmentation_offload still needs before it is sent on.
using ReadOffload = rt::PacketOffload;

// A TCP/IPv4 packet made of several segments of segment_size payload bytes each (the last may be
// shorter), or with `udp` a UDP/IPv4 packet made of several datagrams, for a device opened with
// segmentation_offload; its transport checksum field holds the pseudo-header's sum, and the kernel
// takes it as its own receive offload would have merged it.
struct WriteOffload {
  std::uint16_t segment_size = 0;
  std::uint16_t header_len = 0;  // IPv4 and TCP or UDP headers
  bool udp = false;
};

// Pieces of one merged write: its headers and the packets' payloads.
inline constexpr std::size_t MAX_WRITE_PIECES = 65;

// The largest packet a read with segmentation_offload can give.
inline constexpr std::size_t MAX_OFFLOAD_PACKET = 65535;

// What the platform layer applies to the interface, derived from TunSettings.
struct InterfaceConfig {
  std::string name;
  std::array<std::uint8_t, 4> address{};
  std::array<std::uint8_t, 4> netmask{};
  unsigned prefix_len = 0;
  std::uint32_t mtu = 0;
  bool up = false;
  friend bool operator==(const InterfaceConfig&, const InterfaceConfig&) = default;
};

// Checks the settings and derives the prefix length from the netmask. The error is a message.
Result<InterfaceConfig, std::string> interface_config(const TunSettings& settings);

namespace detail {
struct Device;
class Half;
struct DeviceFactory;
}  // namespace detail

// Both halves report failures as error codes: per-packet paths never throw.
class TunReadHalf {
 public:
  TunReadHalf(TunReadHalf&&) noexcept;
  TunReadHalf& operator=(TunReadHalf&&) noexcept;
  ~TunReadHalf();

  // Reads one packet into `buffer`: its length, 0 at the device's end (the interface is gone for
  // good), or an error. A packet longer than the buffer is consumed and reported as
  // std::errc::message_size.
  boost::asio::awaitable<Result<std::size_t, std::error_code>> read(std::span<std::uint8_t> buffer);
  // The same, with what the packet still needs (see TunSettings::segmentation_offload).
  boost::asio::awaitable<Result<std::size_t, std::error_code>> read(std::span<std::uint8_t> buffer,
                                                                    ReadOffload& offload);
  // One read that never waits: as read(), or std::errc::resource_unavailable_try_again when the
  // device has no packet waiting.
  Result<std::size_t, std::error_code> try_read(std::span<std::uint8_t> buffer, ReadOffload& offload);

 private:
  friend class TunDevice;
  explicit TunReadHalf(std::unique_ptr<detail::Half> half);
  std::unique_ptr<detail::Half> half_;
};

class TunWriteHalf {
 public:
  TunWriteHalf(TunWriteHalf&&) noexcept;
  TunWriteHalf& operator=(TunWriteHalf&&) noexcept;
  ~TunWriteHalf();

  // Writes `packet` as one packet: the number of bytes taken, or an error.
  boost::asio::awaitable<Result<std::size_t, std::error_code>> write(std::span<const std::uint8_t> packet);
  // Writes one merged packet put together from `pieces` (at most MAX_WRITE_PIECES): merged TCP
  // segments only where takes_merged_segments(), merged UDP datagrams only where
  // takes_merged_datagrams().
  boost::asio::awaitable<Result<std::size_t, std::error_code>> write(
      std::span<const std::span<const std::uint8_t>> pieces, const WriteOffload& offload);
  bool takes_merged_segments() const noexcept;
  bool takes_merged_datagrams() const noexcept;

 private:
  friend class TunDevice;
  explicit TunWriteHalf(std::unique_ptr<detail::Half> half);
  std::unique_ptr<detail::Half> half_;
};

class TunDevice {
 public:
  TunDevice(TunDevice&&) noexcept;
  TunDevice& operator=(TunDevice&&) noexcept;
  ~TunDevice();

  const std::string& name() const noexcept;

  // The halves share the device under one lock, held only for a single read or write attempt and
  // never while a half waits, so a pending read does not hold up writes.
  std::pair<TunReadHalf, TunWriteHalf> split() &&;

 private:
  friend Result<TunDevice, std::string> create_tun_device(boost::asio::any_io_executor, const TunSettings&);
  friend struct detail::DeviceFactory;
  TunDevice(std::unique_ptr<detail::Half> read, std::unique_ptr<detail::Half> write, std::string name);
  std::unique_ptr<detail::Half> read_;
  std::unique_ptr<detail::Half> write_;
  std::string name_;
};

// Whether a write into the adapter runs the system's network stack for the packet before it returns
// (Linux's tun device), so that a writer on a thread of its own takes that work off its caller; with
// Wintun a write only copies the packet into the session's ring.
bool writes_run_the_stack() noexcept;

// Opens the interface named in the settings, or creates it, and applies address, netmask, MTU and
// up state. The halves' waits run on `executor`. Blocks for the few system calls it makes.
Result<TunDevice, std::string> create_tun_device(boost::asio::any_io_executor executor,
                                                 const TunSettings& settings);

}  // namespace quellmar::tundev

/*
 * Checks TUN settings and turns them into an InterfaceConfig: the name must be 1 to 15 bytes, the
 * address and netmask must be IPv4, and the mask must be contiguous, its count of leading ones
 * becoming the prefix length.
 */
#include <bit>

#include <fmt/format.h>

#include "tundev/tun_device.h"

namespace quellmar::tundev {

namespace {

// Interface names are limited by the kernel's fixed-size name field (16 bytes with the terminator);
// a longer name would otherwise be cut short silently.
constexpr std::size_t MAX_NAME_LEN = 15;

std::array<std::uint8_t, 4> v4_bytes(const IpAddr& ip) {
  return {ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]};
}

}  // namespace

Result<InterfaceConfig, std::string> interface_config(const TunSettings& settings) {
  if (settings.name.empty()) return fail(std::string("tun interface name is empty"));
  if (settings.name.size() > MAX_NAME_LEN) {
    return fail(
        fmt::format("tun interface name \"{}\" is longer than {} bytes", settings.name, MAX_NAME_LEN));
  }
  if (settings.address.v6) {
    return fail(fmt::format("tun address {} is not IPv4", to_string(settings.address)));
  }
  if (settings.netmask.v6) {
    return fail(fmt::format("tun netmask {} is not IPv4", to_string(settings.netmask)));
  }
  auto mask = v4_bytes(settings.netmask);
  std::uint32_t bits = (std::uint32_t{mask[0]} << 24) | (std::uint32_t{mask[1]} << 16) |
                       (std::uint32_t{mask[2]} << 8) | std::uint32_t{mask[3]};
  auto prefix = static_cast<unsigned>(std::countl_one(bits));
  if (prefix < 32 && (bits << prefix) != 0) {
    return fail(fmt::format("tun netmask {} is not contiguous", to_string(settings.netmask)));
  }
  return InterfaceConfig{settings.name, v4_bytes(settings.address), mask, prefix, settings.mtu, settings.up};
}

}  // namespace quellmar::tundev

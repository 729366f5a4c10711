// IP and socket addresses as plain values, parsed from and written as their numeric text forms.
// No name is ever resolved here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quellmar {

struct IpAddr {
  bool v6 = false;
  // IPv4 in the first four bytes, network order.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddr ip;
    ip.bytes = {a, b, c, d};
    return ip;
  }
  bool is_unspecified() const noexcept;
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;  // IPv6 only
  std::uint32_t scope_id = 0;  // IPv6 only
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// IPv4 in dotted-decimal form (no leading zeros) or IPv6 in its text form; no brackets, no port.
std::optional<IpAddr> parse_ip_addr(std::string_view text);

// "a.b.c.d:port" or "[ipv6]:port" (optionally "[ipv6%scope]:port").
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

// Dotted decimal; IPv6 in RFC 5952 form.
std::string to_string(const IpAddr& ip);
// "a.b.c.d:port"; "[ipv6]:port" (with "%scope" inside the brackets when it is not 0).
std::string to_string(const SocketAddr& addr);

struct SocketAddrHash {
  std::size_t operator()(const SocketAddr& a) const noexcept;
};

}  // namespace quellmar

#include "net_addr.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "text.h"

namespace quellmar {

bool IpAddr::is_unspecified() const noexcept {
  size_t n = v6 ? 16 : 4;
  for (size_t i = 0; i < n; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

std::optional<IpAddr> parse_ip_addr(std::string_view text) {
  // inet_pton needs a terminated string; addresses are short.
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  IpAddr ip;
  if (s.find(':') == std::string::npos) {
    // glibc's parser takes exactly four decimal parts and refuses leading zeros.
    if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
    return ip;
  }
  ip.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  return ip;
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  SocketAddr addr;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inner = text.substr(1, close - 1);
    auto pct = inner.find('%');
    if (pct != std::string_view::npos) {
      std::string_view scope = inner.substr(pct + 1);
      if (scope.empty() || scope.front() == '+') return std::nullopt;
      auto v = parse_unsigned(scope, UINT32_MAX);
      if (!v) return std::nullopt;
      addr.scope_id = static_cast<std::uint32_t>(*v);
      inner = inner.substr(0, pct);
    }
    if (inner.find(':') == std::string_view::npos) return std::nullopt;
    auto ip = parse_ip_addr(inner);
    if (!ip) return std::nullopt;
    addr.ip = *ip;
    rest = text.substr(close + 1);
  } else {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
    auto ip = parse_ip_addr(host);
    if (!ip || ip->v6) return std::nullopt;
    addr.ip = *ip;
    rest = text.substr(colon);
  }
  if (rest.size() < 2 || rest.front() != ':' || rest[1] == '+') return std::nullopt;
  auto port = parse_unsigned(rest.substr(1), 65535);
  if (!port) return std::nullopt;
  addr.port = static_cast<std::uint16_t>(*port);
  return addr;
}

namespace {

std::string ipv6_text(const std::array<std::uint8_t, 16>& b) {
  std::uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // IPv4-mapped addresses keep their dotted tail.
  if (w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0 && w[4] == 0 && w[5] == 0xffff)
    return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  // The longest run of two or more zero groups (the first on a tie) becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", w[i]);
  }
  return out;
}

}  // namespace

std::string to_string(const IpAddr& ip) {
  if (!ip.v6) return fmt::format("{}.{}.{}.{}", ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]);
  return ipv6_text(ip.bytes);
}

std::string to_string(const SocketAddr& addr) {
  if (!addr.ip.v6) return fmt::format("{}:{}", to_string(addr.ip), addr.port);
  if (addr.scope_id != 0) return fmt::format("[{}%{}]:{}", to_string(addr.ip), addr.scope_id, addr.port);
  return fmt::format("[{}]:{}", to_string(addr.ip), addr.port);
}

std::size_t SocketAddrHash::operator()(const SocketAddr& a) const noexcept {
  // FNV-1a over the whole value; the tables that use it add their own random seed on top.
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      h ^= (v >> (8 * i)) & 0xff;
      h *= 1099511628211ull;
    }
  };
  mix(a.ip.v6, 1);
  for (size_t i = 0; i < (a.ip.v6 ? 16u : 4u); ++i) mix(a.ip.bytes[i], 1);
  mix(a.port, 2);
  mix(a.flowinfo, 4);
  mix(a.scope_id, 4);
  return static_cast<std::size_t>(h);
}

}  // namespace quellmar

/*
 * Parses, prints and hashes IP and socket addresses. parse_socket_addr peels off brackets, scope
 * id and port, then hands the host to parse_ip_addr, which picks IPv6 when the text has a colon;
 * the IPv6 parser calls the IPv4 parser again for a dotted tail. The to_string overloads go the
 * other way, the socket form adding brackets and scope around the IP text.
 */
#include "net_addr.h"

#include <cstring>

#include <fmt/format.h>

#include "text.h"

namespace quellmar {

bool IpAddr::is_unspecified() const noexcept {
  size_t n = v6 ? 16 : 4;
  for (size_t i = 0; i < n; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

namespace {

// The numeric forms read as glibc's inet_pton reads them, on every platform (the C libraries of other
// systems differ, for instance on leading zeros): exactly four decimal parts of at most 255 without
// leading zeros.
bool parse_ipv4(std::string_view s, std::uint8_t* out) {
  std::uint8_t parts[4] = {};
  int count = 0;
  bool in_part = false;
  for (char ch : s) {
    if (ch >= '0' && ch <= '9') {
      if (in_part && parts[count - 1] == 0) return false;  // a leading zero
      if (!in_part) {
        if (count == 4) return false;
        ++count;
        in_part = true;
      }
      unsigned v = parts[count - 1] * 10u + static_cast<unsigned>(ch - '0');
      // Checked after every digit, so "256" fails at its last digit and a part never overflows.
      if (v > 255) return false;
      parts[count - 1] = static_cast<std::uint8_t>(v);
    } else if (ch == '.' && in_part) {
      if (count == 4) return false;
      in_part = false;
    } else {
      return false;
    }
  }
  if (count != 4 || !in_part) return false;
  std::memcpy(out, parts, 4);
  return true;
}

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Groups of one to four hex digits, at most one "::", and a dotted IPv4 tail in place of the last
// two groups.
bool parse_ipv6(std::string_view s, std::uint8_t* out) {
  std::uint8_t bytes[16] = {};
  std::size_t at = 0;  // bytes written
  std::optional<std::size_t> gap;
  std::size_t i = 0;
  // A leading colon must start "::"; skipping it lets the loop meet the second colon as an empty
  // group and record the gap at offset 0, as in "::1".
  if (!s.empty() && s[0] == ':') {
    if (s.size() < 2 || s[1] != ':') return false;
    i = 1;
  }
  std::size_t token = i;
  unsigned value = 0;
  int digits = 0;
  bool tail_v4 = false;
  for (; i < s.size(); ++i) {
    char ch = s[i];
    if (int d = hex_value(ch); d >= 0) {
      if (digits == 4) return false;
      value = value << 4 | static_cast<unsigned>(d);
      ++digits;
      continue;
    }
    if (ch == ':') {
      token = i + 1;
      // An empty group only marks "::"; a second one, as in "1::2::3" or ":::", fails.
      if (digits == 0) {
        if (gap) return false;
        gap = at;
        continue;
      }
      // A group's colon may not end the text: "1:" fails, while "1::" passes through the
      // empty-group branch.
      if (i + 1 == s.size() || at + 2 > 16) return false;
      bytes[at++] = static_cast<std::uint8_t>(value >> 8);
      bytes[at++] = static_cast<std::uint8_t>(value);
      value = 0;
      digits = 0;
      continue;
    }
    // On a dot, the text from the start of the current group is read as IPv4, dropping the hex
    // already collected; it must run to the end, since colons fail parse_ipv4.
    if (ch == '.' && at + 4 <= 16 && parse_ipv4(s.substr(token), bytes + at)) {
      at += 4;
      digits = 0;
      tail_v4 = true;
      break;
    }
    return false;
  }
  if (!tail_v4 && digits > 0) {
    if (at + 2 > 16) return false;
    bytes[at++] = static_cast<std::uint8_t>(value >> 8);
    bytes[at++] = static_cast<std::uint8_t>(value);
  }
  if (gap) {
    // "::" must stand for at least one zero group, so it fails when eight groups are already
    // there.
    if (at == 16) return false;
    // The bytes after the gap move to the end and the gap is zeroed: "1::2" has 0,1,0,2 with gap 2
    // and moved 2, giving 0,1, twelve zeros, 0,2.
    std::size_t moved = at - *gap;
    std::memmove(bytes + 16 - moved, bytes + *gap, moved);
    std::memset(bytes + *gap, 0, 16 - moved - *gap);
    at = 16;
  }
  if (at != 16) return false;
  std::memcpy(out, bytes, 16);
  return true;
}

}  // namespace

std::optional<IpAddr> parse_ip_addr(std::string_view text) {
  // 45 is INET6_ADDRSTRLEN less its terminating null, the longest IPv6 text.
  if (text.empty() || text.size() > 45) return std::nullopt;
  IpAddr ip;
  if (text.find(':') == std::string_view::npos) {
    if (!parse_ipv4(text, ip.bytes.data())) return std::nullopt;
    return ip;
  }
  ip.v6 = true;
  if (!parse_ipv6(text, ip.bytes.data())) return std::nullopt;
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
    // A bare IPv6 address fails here, since the text before its first colon is not IPv4.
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
  // Groups 1,0,0,2,0,0,0,3 have runs at 1 and 4; the longer one wins, printing "1:0:0:2::3".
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
  // A lone zero group prints as "0".
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // No colon goes right after "::" or at the start, so all zeros print "::".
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
  // mix feeds the low `bytes` bytes of v, lowest first, into FNV-1a.
  auto mix = [&h](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      h ^= (v >> (8 * i)) & 0xff;
      h *= 1099511628211ull;
    }
  };
  mix(a.ip.v6, 1);
  // For IPv4 only the first four bytes count, and the family flag mixed above keeps IPv4 and IPv6
  // apart.
  for (size_t i = 0; i < (a.ip.v6 ? 16u : 4u); ++i) mix(a.ip.bytes[i], 1);
  mix(a.port, 2);
  mix(a.flowinfo, 4);
  mix(a.scope_id, 4);
  return static_cast<std::size_t>(h);
}

}  // namespace quellmar

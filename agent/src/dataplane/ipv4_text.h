// IPv4 addresses as the data plane routes by them: one 32-bit number, and the text of a mesh address
// only where the text is the address's canonical form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quellmar::dataplane {

// a.b.c.d as a << 24 | b << 16 | c << 8 | d.
inline std::uint32_t ipv4_bits(std::span<const std::uint8_t, 4> b) {
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

// The address of a text in canonical dotted decimal, as ipv4_text writes it: four numbers up to 255
// without leading zeros. Any other text (leading zeros, spaces, another form) gives none: it never
// equals the text of a packet's address.
inline std::optional<std::uint32_t> canonical_ipv4(std::string_view text) {
  std::uint32_t bits = 0;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i == text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t begin = i;
    unsigned v = 0;
    while (i < text.size() && i - begin < 3 && text[i] >= '0' && text[i] <= '9')
      v = v * 10 + (text[i++] - '0');
    const std::size_t digits = i - begin;
    if (digits == 0 || v > 255 || (digits > 1 && text[begin] == '0')) return std::nullopt;
    bits = bits << 8 | v;
  }
  if (i != text.size()) return std::nullopt;
  return bits;
}

// Dotted decimal without leading zeros, as to_string(IpAddr) writes it, without its formatting
// machinery. Fits the short-string buffer.
inline std::string ipv4_text(std::span<const std::uint8_t, 4> b) {
  char text[16];
  char* p = text;
  for (std::size_t i = 0; i < 4; ++i) {
    const unsigned v = b[i];
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
    if (i < 3) *p++ = '.';
  }
  return std::string(text, p);
}

}  // namespace quellmar::dataplane

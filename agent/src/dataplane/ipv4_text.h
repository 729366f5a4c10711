// Dotted decimal without leading zeros, as to_string(IpAddr) writes it, without its formatting
// machinery: the data plane writes it for every packet it routes. Fits the short-string buffer.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quellmar::dataplane {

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

// Byte-building helpers for the codec tests: hex in and out, and wire pieces by hand.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quellmar::wire::testing {

using Bytes = std::vector<std::uint8_t>;

// "0a 02 08 01" -> bytes; blanks are ignored.
inline Bytes unhex(std::string_view text) {
  // Only 0-9 and lowercase a-f count as digits; everything else, uppercase included, is skipped,
  // so "0A" yields nothing and a trailing odd digit is dropped.
  Bytes out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      continue;
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  // Lowercase pairs separated by single spaces, so the output of hex feeds straight back into
  // unhex.
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s.push_back(' ');
    s.push_back(digits[b[i] >> 4]);
    s.push_back(digits[b[i] & 15]);
  }
  return s;
}

inline Bytes varint(std::uint64_t v) {
  Bytes out;
  // Seven bits per byte, low bits first, high bit set on all but the last: 300 gives ac 02.
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes key(std::uint32_t number, int wire_type) {
  // The tag is number << 3 | wire_type: key(1, 2) is 0a.
  return varint((std::uint64_t{number} << 3) | static_cast<std::uint64_t>(wire_type));
}

// A length-delimited field: key, length, body.
inline Bytes ld(std::uint32_t number, const Bytes& body) {
  // Example: ld(1, unhex("08 01")) gives 0a 02 08 01.
  return cat({key(number, 2), varint(body.size()), body});
}
inline Bytes ld(std::uint32_t number, std::string_view text) {
  return ld(number, Bytes(text.begin(), text.end()));
}
inline Bytes vi(std::uint32_t number, std::uint64_t v) { return cat({key(number, 0), varint(v)}); }

inline Bytes repeat(const Bytes& b, int n) {
  Bytes out;
  // n of zero or less gives an empty result.
  for (int i = 0; i < n; ++i) out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace quellmar::wire::testing

/*
 * Implements the strict text helpers: a UTF-8 validator with an eight-byte ASCII fast path, a
 * decimal parser whose upper-bound check cannot overflow, and an appender that escapes bytes below
 * 0x20 and 0x7f so a value stays on one line.
 */
#include "text.h"

#include <iterator>

#include <fmt/format.h>

namespace quellmar {

bool is_valid_utf8(std::span<const std::uint8_t> b) noexcept {
  size_t i = 0;
  const size_t n = b.size();
  while (i < n) {
    // Runs of ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      __builtin_memcpy(&w, b.data() + i, 8);
      // Any byte with its top bit set ends the fast path, and the byte loop below then handles the
      // multi-byte sequence.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    std::uint8_t c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    // lo and hi bound only the second byte. Narrowing them rules out overlongs (E0 needs A0 or
    // more, F0 needs 90 or more), surrogates (ED allows at most 9F) and values above U+10FFFF (F4
    // allows at most 8F). Leads C0, C1 and F5 upward are refused below.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // This check runs before any continuation byte is read, so a sequence cut off at the end fails
    // without reading past n.
    if (i + len > n) return false;
    if (b[i + 1] < lo || b[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k)
      if ((b[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) noexcept {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    // This tests v*10+d <= max without overflowing. For max 65535 and d 6 the bound is 6552, so v
    // 6553, which would give 65536, is refused.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

void append_escaping_controls(std::string& out, std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(ch);
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
    }
  }
}

}  // namespace quellmar

// Small strict text readers shared by the configuration and the protocol code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quellmar {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;
inline bool is_valid_utf8(std::string_view s) noexcept {
  return is_valid_utf8({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// An unsigned decimal number: one optional leading "+", then one or more ASCII digits and nothing
// else, at most `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max = UINT64_MAX) noexcept;

// Appends `text` with each control character (below U+0020, and U+007F) escaped as "\n", "\r", "\t",
// or "\u{1b}" with the code in hexadecimal, so it stays on one line and sends no code to a
// terminal; every other byte as it is.
void append_escaping_controls(std::string& out, std::string_view text);

}  // namespace quellmar

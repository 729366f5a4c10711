// UTF-8 and the UTF-16 of the Windows API. Windows only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quellmar::rt {

// Nothing when `text` is not valid UTF-8.
std::optional<std::wstring> utf8_to_wide(std::string_view text);
// Each invalid sequence becomes U+FFFD.
std::wstring utf8_to_wide_lossy(std::string_view text);

// Nothing when `text` is not valid UTF-16 (a lone surrogate).
std::optional<std::string> wide_to_utf8(std::wstring_view text);
// Each lone surrogate becomes U+FFFD.
std::string wide_to_utf8_lossy(std::wstring_view text);

// "<the system's message> (os error N)", the message without its closing full stop.
std::string os_error_text(unsigned long code);

}  // namespace quellmar::rt

/*
 * Converts between UTF-8 and Windows UTF-16 in two passes, the first measuring the output and the
 * second writing into a string of that size. The strict forms pass the error flags, so invalid
 * input gives nothing. The lossy forms pass none, so the system substitutes U+FFFD, and they turn
 * any failure into an empty string.
 */
#include <windows.h>

#include <climits>

#include <fmt/format.h>
#include <boost/system/error_code.hpp>

#include "rt/wide_text.h"

namespace quellmar::rt {

namespace {

std::optional<std::wstring> to_wide(std::string_view text, DWORD flags) {
  // Handled first, since the call's zero result for empty input would be taken as failure.
  if (text.empty()) return std::wstring();
  // The API takes an int length, so longer text is refused rather than cut.
  if (text.size() > INT_MAX) return std::nullopt;
  int len = static_cast<int>(text.size());
  int n = ::MultiByteToWideChar(CP_UTF8, flags, text.data(), len, nullptr, 0);
  // Zero means failure, and under MB_ERR_INVALID_CHARS that includes invalid UTF-8.
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, flags, text.data(), len, out.data(), n) != n) return std::nullopt;
  return out;
}

std::optional<std::string> to_utf8(std::wstring_view text, DWORD flags) {
  if (text.empty()) return std::string();
  if (text.size() > INT_MAX) return std::nullopt;
  int len = static_cast<int>(text.size());
  int n = ::WideCharToMultiByte(CP_UTF8, flags, text.data(), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  if (::WideCharToMultiByte(CP_UTF8, flags, text.data(), len, out.data(), n, nullptr, nullptr) != n)
    return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::wstring> utf8_to_wide(std::string_view text) {
  return to_wide(text, MB_ERR_INVALID_CHARS);
}

std::wstring utf8_to_wide_lossy(std::string_view text) { return to_wide(text, 0).value_or(std::wstring()); }

std::optional<std::string> wide_to_utf8(std::wstring_view text) {
  return to_utf8(text, WC_ERR_INVALID_CHARS);
}

std::string wide_to_utf8_lossy(std::wstring_view text) { return to_utf8(text, 0).value_or(std::string()); }

std::string os_error_text(unsigned long code) {
  // Boost.System's wording, which Asio's errors carry too: the system's text in UTF-8 without its
  // line break and closing full stop.
  auto message =
      boost::system::error_code(static_cast<int>(code), boost::system::system_category()).message();
  return fmt::format("{} (os error {})", message, code);
}

}  // namespace quellmar::rt

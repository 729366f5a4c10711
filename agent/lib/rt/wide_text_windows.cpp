#include <windows.h>

#include <climits>

#include <fmt/format.h>

#include "rt/wide_text.h"

namespace quellmar::rt {

namespace {

std::optional<std::wstring> to_wide(std::string_view text, DWORD flags) {
  if (text.empty()) return std::wstring();
  if (text.size() > INT_MAX) return std::nullopt;
  int len = static_cast<int>(text.size());
  int n = ::MultiByteToWideChar(CP_UTF8, flags, text.data(), len, nullptr, 0);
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
  // Trimmed as Boost.System trims the messages of Asio's errors, so both read alike.
  wchar_t* buffer = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::wstring message(buffer ? buffer : L"", buffer ? n : 0);
  if (buffer) ::LocalFree(buffer);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) message.pop_back();
  if (!message.empty() && message.back() == L'.') message.pop_back();
  if (message.empty()) return fmt::format("Unknown error ({}) (os error {})", code, code);
  return fmt::format("{} (os error {})", wide_to_utf8_lossy(message), code);
}

}  // namespace quellmar::rt

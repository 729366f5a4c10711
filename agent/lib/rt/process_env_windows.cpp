// Windows layer: the UTF-16 command line and environment, not the C runtime's copies in the ANSI
// code page, which replace every character outside it.
#include <windows.h>

#include <shellapi.h>

#include <memory>

#include "rt/process_env.h"
#include "rt/wide_text.h"

namespace quellmar::rt {

std::vector<std::string> process_args(int, char**) {
  int count = 0;
  std::unique_ptr<LPWSTR, decltype(&::LocalFree)> wide(::CommandLineToArgvW(::GetCommandLineW(), &count),
                                                       &::LocalFree);
  std::vector<std::string> args;
  if (!wide) return args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(wide_to_utf8_lossy(wide.get()[i]));
  return args;
}

std::optional<std::string> env_var(const char* name) {
  auto wide_name = utf8_to_wide(name);
  if (!wide_name) return std::nullopt;
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      // Zero is both an empty value and an unset one; only the error code tells them apart.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return wide_to_utf8(value);
    }
    value.resize(n);  // n counts the terminator when the buffer was too small
  }
}

}  // namespace quellmar::rt

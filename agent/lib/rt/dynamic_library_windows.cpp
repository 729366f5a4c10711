/*
 * Windows layer of DynamicLibrary: LoadLibraryW opens the module, GetProcAddress finds entry
 * points and FreeLibrary closes it, with each failure turned into the system's text for the last
 * error code.
 */
#include <windows.h>

#include "rt/dynamic_library.h"
#include "rt/wide_text.h"

namespace quellmar::rt {

Result<DynamicLibrary, std::string> DynamicLibrary::load(const std::string& name) {
  auto wide = utf8_to_wide(name);
  // A name that fails conversion never reaches LoadLibraryW.
  if (!wide) return fail(os_error_text(ERROR_INVALID_PARAMETER));
  HMODULE module = ::LoadLibraryW(wide->c_str());
  if (!module) return fail(os_error_text(::GetLastError()));
  return DynamicLibrary(module);
}

Result<DynamicLibrary::RawFunction, std::string> DynamicLibrary::raw_symbol(const char* name) const {
  FARPROC address = ::GetProcAddress(static_cast<HMODULE>(handle_), name);
  if (!address) return fail(os_error_text(::GetLastError()));
  return reinterpret_cast<RawFunction>(address);
}

void DynamicLibrary::unload() noexcept {
  // Clearing the handle first makes a second call do nothing.
  if (handle_) ::FreeLibrary(static_cast<HMODULE>(std::exchange(handle_, nullptr)));
}

}  // namespace quellmar::rt

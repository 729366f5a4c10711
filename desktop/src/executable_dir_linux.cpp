/*
 * Finds the running program's folder by reading /proc/self/exe and dropping the last path
 * component.
 */
#include <unistd.h>

#include <climits>

#include "settings.h"

namespace quellmar::desktop {

std::optional<std::string> executable_dir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  // For "/prog" the slash is at index 0, giving "/" rather than an empty string.
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace quellmar::desktop

/*
 * POSIX layer: the arguments are copied as given, and variables are read with getenv, their bytes
 * unchanged.
 */
#include <cstdlib>

#include "rt/process_env.h"

namespace quellmar::rt {

std::vector<std::string> process_args(int argc, char** argv) { return {argv, argv + argc}; }

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace quellmar::rt

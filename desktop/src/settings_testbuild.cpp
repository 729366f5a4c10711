// The settings of quellmar-desktop-test, the test build of the program, which the GUI test runs
// against a local web API fixture. This file is linked into that binary only: the shipped program
// reads none of these variables.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "settings.h"

namespace quellmar::desktop {

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

std::string read_file(const std::string& path) {
  if (path.empty()) return {};
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

const DesktopSettings& desktop_settings() {
  static const std::string roots = read_file(env_or("QUELLMAR_TEST_CA_FILE", ""));
  static const DesktopSettings settings{
      env_or("QUELLMAR_TEST_API_BASE", "https://127.0.0.1:1/api"),
      roots,
      std::chrono::seconds(3),
      std::chrono::seconds(30),
      executable_dir,
      read_file(env_or("QUELLMAR_TEST_PAGE_SCRIPT", "")),
  };
  return settings;
}

}  // namespace quellmar::desktop

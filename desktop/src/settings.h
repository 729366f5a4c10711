// What the commands take from the build: the web API's base address, the trust anchors, the pacing of
// polling and heartbeat, and where the agent lives. The release program links the one definition with
// the built-in values; a test binary links its own, so nothing of a test can reach a release.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quellmar::desktop {

struct DesktopSettings {
  std::string api_base;                // an HTTPS origin followed by "/api", no trailing slash
  std::string_view root_certificates;  // PEM table the HTTPS client trusts, nothing else
  std::chrono::milliseconds status_interval{3000};
  std::chrono::milliseconds heartbeat_interval{30000};
  // The application's resource folder: the folder holding the desktop executable. Empty on failure.
  std::function<std::optional<std::string>()> resource_dir;
  // A script the window runs after the page has loaded; always empty in the shipped program.
  std::string page_test_script;
};

const DesktopSettings& desktop_settings();

// The folder holding the running executable, from /proc/self/exe.
std::optional<std::string> executable_dir();

}  // namespace quellmar::desktop

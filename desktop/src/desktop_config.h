// The desktop program's application configuration: window, content security policy, page, icon.
#pragma once

#include <string>

#include "app_config.h"

namespace quellmar::desktop {

// The scheme and host of an address such as "https://api.host/api": "https://api.host".
std::string origin_of(const std::string& url);

// Assembled once at start. Throws std::runtime_error when the embedded icon cannot be decoded.
shell::AppConfig build_app_config();

}  // namespace quellmar::desktop

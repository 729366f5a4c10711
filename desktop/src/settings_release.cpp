// The settings of the shipped program: fixed when it is built, read from nowhere else.
#include "embedded_roots.h"
#include "settings.h"

namespace quellmar::desktop {

const DesktopSettings& desktop_settings() {
  static const DesktopSettings settings{
      QUELLMAR_API_BASE,        embedded_roots(), std::chrono::seconds(3),
      std::chrono::seconds(30), executable_dir,   {},
  };
  return settings;
}

}  // namespace quellmar::desktop

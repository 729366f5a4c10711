// The public root certificates, embedded when the program is built (PEM, as Debian ships them).
#pragma once

#include <string_view>

namespace quellmar::desktop {

std::string_view embedded_roots();

}  // namespace quellmar::desktop

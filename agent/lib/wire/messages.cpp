/*
 * Renders Version values for log lines; in fmt, {{ and }} print literal braces and each {} takes
 * the next argument.
 */
#include "wire/messages.h"

#include <fmt/format.h>

namespace quellmar::v1 {

std::string debug_text(const Version& v) {
  return fmt::format("Version {{ lease_epoch: {}, version: {} }}", v.lease_epoch, v.version);
}

std::string debug_text(const std::optional<Version>& v) {
  return v ? "Some(" + debug_text(*v) + ")" : std::string("None");
}

}  // namespace quellmar::v1

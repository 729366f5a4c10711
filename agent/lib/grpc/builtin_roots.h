// The public root certificates embedded at build time (PEM). The operating system's store is never
// read at run time.
#pragma once

#include <string_view>

namespace quellmar::grpc {

std::string_view builtin_roots_pem() noexcept;

}  // namespace quellmar::grpc

// The control-plane address comes from the environment: any text must parse or fail cleanly, and
// what parses must be self-consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "grpc/uri.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto uri = quellmar::grpc::parse_uri(text);
  if (uri.ok()) {
    if (uri->has_scheme() && uri->host.empty()) std::abort();
    if (uri->path_and_query.empty()) std::abort();
    (void)uri->scheme_is_https();
    (void)uri->host_is_ip();
  } else if (uri.error().empty()) {
    std::abort();
  }
  return 0;
}

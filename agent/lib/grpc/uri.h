// URI parsing of the control-plane address. Accepts the absolute form "scheme://authority[/path]",
// the authority form "host:port" and the origin form "/path"; the description texts of a failure
// are what the user sees under "invalid URI".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rt/result.h"

namespace quellmar::grpc {

struct Uri {
  std::string scheme;     // as written; empty when absent
  std::string authority;  // "host[:port]" as written, without user information; empty when absent
  std::string host;       // without brackets for IPv6
  std::optional<std::uint16_t> port;
  std::string path_and_query;  // "/" when the text has none

  bool has_scheme() const noexcept { return !scheme.empty(); }
  // The scheme is https in any letter case.
  bool scheme_is_https() const noexcept;
  // True when `host` is an IPv4 or IPv6 literal.
  bool host_is_ip() const noexcept;
  friend bool operator==(const Uri&, const Uri&) = default;
};

// Errors: "empty string", "invalid uri character", "invalid scheme", "scheme too long",
// "invalid authority", "invalid port", "invalid format", "uri too long".
Result<Uri, std::string> parse_uri(std::string_view text);

}  // namespace quellmar::grpc

/*
 * Parses a control-plane address into a Uri. parse_uri checks the length and characters, strips
 * any fragment, then picks the origin form, the absolute form with a scheme, or the bare authority
 * form. It hands the authority to parse_authority, which fills host, port and authority. Each
 * failure returns one of a fixed set of message texts, and the first check that fails names the
 * error.
 */
#include "grpc/uri.h"

#include <algorithm>

#include "rt/net_addr.h"
#include "rt/text.h"

namespace quellmar::grpc {

namespace {

constexpr std::size_t MAX_URI_LENGTH = 65534;
constexpr std::size_t MAX_SCHEME_LENGTH = 64;

bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// RFC 3986 unreserved, reserved and "%".
bool is_uri_char(char c) noexcept {
  if (is_alpha(c) || is_digit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case ':':
    case '/':
    case '?':
    case '#':
    case '[':
    case ']':
    case '@':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
      return true;
    default:
      return false;
  }
}

// A host name may use any URI character except the delimiters that separate the parts of an
// authority.
bool is_reg_name_char(char c) noexcept {
  return is_uri_char(c) && c != ':' && c != '/' && c != '?' && c != '#' && c != '[' && c != ']' && c != '@';
}

Result<std::optional<std::uint16_t>, std::string> parse_port(std::string_view text) {
  // An empty port text, as in "h:", means no port rather than an error.
  if (text.empty()) return std::optional<std::uint16_t>{};
  // Digits only, so signs and spaces never reach parse_unsigned; values above 65535 fail as well.
  if (!std::all_of(text.begin(), text.end(), is_digit)) return fail(std::string("invalid port"));
  auto value = parse_unsigned(text, 65535);
  if (!value) return fail(std::string("invalid port"));
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(*value));
}

// Fills host, port and authority from "[userinfo@]host[:port]".
std::optional<std::string> parse_authority(std::string_view text, Uri& uri) {
  // Drops user information up to the last '@', so the stored authority holds only host and port.
  if (auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  if (text.empty()) return "invalid authority";
  std::string_view host;
  std::string_view port_text;
  if (text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return "invalid authority";
    host = text.substr(1, close - 1);
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return "invalid authority";
      port_text = rest.substr(1);
    }
    // An IPv6 zone after '%' is left out of the address check but kept in the host.
    auto scope = host.find('%');
    if (host.empty() || !parse_ip_addr(host.substr(0, scope))) return "invalid authority";
  } else {
    // The first colon splits host from port; a second colon in the port text fails, as in h:1:2.
    auto colon = text.find(':');
    host = text.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = text.substr(colon + 1);
      if (port_text.find(':') != std::string_view::npos) return "invalid authority";
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), is_reg_name_char)) return "invalid authority";
  }
  auto port = parse_port(port_text);
  if (!port) return port.error();
  // Uri fields are written only after every check has passed, so a failure leaves uri untouched.
  uri.host = std::string(host);
  uri.port = *port;
  uri.authority = std::string(text);
  return std::nullopt;
}

}  // namespace

bool Uri::scheme_is_https() const noexcept {
  // The size check comes first and keeps std::equal from reading past the five-letter literal;
  // only ASCII capitals are lowered.
  return scheme.size() == 5 && std::equal(scheme.begin(), scheme.end(), "https", [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
         });
}

bool Uri::host_is_ip() const noexcept {
  return parse_ip_addr(std::string_view(host).substr(0, host.find('%'))).has_value();
}

Result<Uri, std::string> parse_uri(std::string_view text) {
  if (text.empty()) return fail(std::string("empty string"));
  if (text.size() > MAX_URI_LENGTH) return fail(std::string("uri too long"));
  if (!std::all_of(text.begin(), text.end(), is_uri_char)) return fail(std::string("invalid uri character"));

  Uri uri;
  // A fragment never reaches the server.
  text = text.substr(0, text.find('#'));
  if (text.empty()) return fail(std::string("invalid format"));

  // A leading slash or a lone * is taken as a request target with no scheme or authority.
  if (text.front() == '/' || text == "*") {
    uri.path_and_query = std::string(text);
    return uri;
  }

  auto first_delim = text.find_first_of(":/?");
  // The scheme form needs "://" right at the first ':', '/' or '?'; in "host:1" the ':' is
  // followed by a digit, so it falls through to the authority form.
  if (first_delim != std::string_view::npos && text.substr(first_delim).starts_with("://")) {
    auto scheme = text.substr(0, first_delim);
    if (scheme.size() > MAX_SCHEME_LENGTH) return fail(std::string("scheme too long"));
    if (scheme.empty() || !is_alpha(scheme.front()) || !std::all_of(scheme.begin(), scheme.end(), [](char c) {
          return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
        }))
      return fail(std::string("invalid scheme"));
    uri.scheme = std::string(scheme);
    auto rest = text.substr(first_delim + 3);
    auto end = rest.find_first_of("/?");
    if (auto e = parse_authority(rest.substr(0, end), uri)) return fail(std::move(*e));
    std::string_view path = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    uri.path_and_query = path.empty() || path.front() == '?' ? "/" + std::string(path) : std::string(path);
    return uri;
  }

  // The authority form: nothing but "host[:port]".
  if (text.find_first_of("/?") != std::string_view::npos) return fail(std::string("invalid format"));
  if (auto e = parse_authority(text, uri)) return fail(std::move(*e));
  uri.path_and_query = "/";
  return uri;
}

}  // namespace quellmar::grpc

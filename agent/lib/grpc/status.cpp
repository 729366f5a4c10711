/*
 * Turns response headers into a Status and a Status into text. status_from_response takes the code
 * from grpc-status, or else from the HTTP status. It percent-decodes grpc-message and
 * Base64-decodes the details trailer. to_string renders a Status with a quoted message and quoted
 * metadata, and StatusError carries that text as its error message.
 */
#include "grpc/status.h"

#include <array>

#include <fmt/format.h>

#include "rt/text.h"

namespace quellmar::grpc {

namespace {

// Indexed by the numeric code, so the order must follow the Code enum; its size of 17 also bounds
// code_from_value.
constexpr std::array<std::string_view, 17> CODE_NAMES = {
    "Ok",       "Cancelled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated",
};

// Returns -1 for any character that is not a hex digit, and percent_decode then keeps the % as a
// literal.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A quoted text with the escapes a reader needs to see where it begins and ends.
void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        // Every other byte goes to append_escaping_controls on its own, so the bytes of a
        // multi-byte UTF-8 character are passed one at a time.
        append_escaping_controls(out, std::string_view(reinterpret_cast<const char*>(&c), 1));
    }
  }
  out.push_back('"');
}

// Standard or URL-safe Base64, padded or not (gRPC sends binary headers unpadded).
std::optional<std::vector<std::uint8_t>> base64_decode_lenient(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+' || c == '-')
      v = 62;
    else if (c == '/' || c == '_')
      v = 63;
    else
      return std::nullopt;
    // Only the low bits of acc are read, so bits shifted out of the 32-bit value do not matter.
    // For example, "YQ" gives 12 bits: one byte 0x61 and 4 leftover bits that are dropped.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // After 4k, 4k+2 or 4k+3 characters the leftover count is 0, 4 or 2; a count of 6 appears only
  // after 4k+1 characters.
  if (bits >= 6) return std::nullopt;  // one lone character cannot encode a byte
  return out;
}

// The gRPC mapping of an HTTP status that arrived without grpc-status.
Code code_from_http(int http_status) noexcept {
  switch (http_status) {
    case 400:
      return Code::Internal;
    case 401:
      return Code::Unauthenticated;
    case 403:
      return Code::PermissionDenied;
    case 404:
      return Code::Unimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return Code::Unavailable;
    default:
      return Code::Unknown;
  }
}

}  // namespace

std::string_view code_name(Code code) noexcept {
  auto i = static_cast<std::size_t>(code);
  // An integer cast to Code beyond Unauthenticated prints as Unknown.
  return i < CODE_NAMES.size() ? CODE_NAMES[i] : "Unknown";
}

Code code_from_value(std::uint64_t value) noexcept {
  return value < CODE_NAMES.size() ? static_cast<Code>(value) : Code::Unknown;
}

std::string to_string(const Status& status) {
  std::string out = "status: ";
  out += code_name(status.code);
  out += ", message: ";
  append_quoted(out, status.message);
  out += ", details: [";
  for (std::size_t i = 0; i < status.details.size(); ++i) {
    if (i) out += ", ";
    // Detail bytes print as decimal numbers, e.g. [10, 3].
    out += std::to_string(status.details[i]);
  }
  out += "], metadata: {";
  for (std::size_t i = 0; i < status.metadata.size(); ++i) {
    if (i) out += ", ";
    append_quoted(out, status.metadata[i].name);
    out += ": ";
    append_quoted(out, status.metadata[i].value);
  }
  out += "}";
  return out;
}

StatusError::StatusError(Status status) : Error(to_string(status)), status_(std::move(status)) {}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two more characters must follow the %, so a trailing "%4" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  // The check covers the whole result: if the decoded bytes fail is_valid_utf8, the entire raw
  // text comes back.
  if (!is_valid_utf8(out)) return std::string(text);
  return out;
}

Status status_from_response(int http_status, std::optional<std::string_view> grpc_status,
                            std::optional<std::string_view> grpc_message,
                            std::optional<std::string_view> grpc_details_bin) {
  Status status;
  if (grpc_status) {
    auto value = parse_unsigned(*grpc_status);
    // A leading + is refused even when parse_unsigned yields a value, so "+7" gives Unknown with
    // "invalid grpc-status: +7", while "7" gives PermissionDenied.
    if (value && !grpc_status->starts_with('+')) {
      status.code = code_from_value(*value);
      // grpc-message is used only together with a valid grpc-status; otherwise the message is
      // replaced.
      if (grpc_message) status.message = percent_decode(*grpc_message);
    } else {
      status.code = Code::Unknown;
      status.message = fmt::format("invalid grpc-status: {}", *grpc_status);
    }
  } else if (http_status != 200) {
    // An http_status of 0 means no headers arrived. For example, 404 without grpc-status gives
    // Unimplemented with "HTTP status code 404".
    status.code = http_status == 0 ? Code::Internal : code_from_http(http_status);
    status.message = http_status == 0 ? std::string("protocol error: response without headers")
                                      : fmt::format("HTTP status code {}", http_status);
  } else {
    // A 200 response without grpc-status is treated as a protocol error, not as success.
    status.code = Code::Internal;
    status.message = "protocol error: missing grpc-status";
  }
  if (grpc_details_bin) {
    // Undecodable details are dropped and details stays empty, while the code and message are
    // kept.
    if (auto d = base64_decode_lenient(*grpc_details_bin)) status.details = std::move(*d);
  }
  return status;
}

}  // namespace quellmar::grpc

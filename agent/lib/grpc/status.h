// gRPC status values: the code, the message and what the server sent beside them. A failed call
// yields a Status; a start-up step that must end the run throws it as a StatusError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/error.h"

namespace quellmar::grpc {

enum class Code {
  Ok = 0,
  Cancelled,
  Unknown,
  InvalidArgument,
  DeadlineExceeded,
  NotFound,
  AlreadyExists,
  PermissionDenied,
  ResourceExhausted,
  FailedPrecondition,
  Aborted,
  OutOfRange,
  Unimplemented,
  Internal,
  Unavailable,
  DataLoss,
  Unauthenticated,
};

// "Ok", "Cancelled", ..., "Unauthenticated".
std::string_view code_name(Code code) noexcept;

// The code of a grpc-status value; values outside 0..16 map to Unknown, as gRPC prescribes.
Code code_from_value(std::uint64_t value) noexcept;

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

struct Status {
  Code code = Code::Ok;
  std::string message;
  // The decoded grpc-status-details-bin trailer, when the server sent one.
  std::vector<std::uint8_t> details;
  // The response headers (without pseudo-headers and without the status trailers themselves).
  std::vector<Header> metadata;

  Status() = default;
  Status(Code c, std::string m) : code(c), message(std::move(m)) {}

  bool ok() const noexcept { return code == Code::Ok; }
};

// status: PermissionDenied, message: "join code rejected", details: [], metadata: {"content-type":
// "application/grpc"}
std::string to_string(const Status& status);

class StatusError : public quellmar::Error {
 public:
  explicit StatusError(Status status);
  const Status& status() const noexcept { return status_; }

 private:
  Status status_;
};

// Percent-decoding of grpc-message: "%XX" with two hex digits becomes that byte; any other "%"
// stays as it is. A result that is not UTF-8 gives the text unchanged.
std::string percent_decode(std::string_view text);

// The status a response carries in its trailers (or, for a trailers-only response, its headers).
// `http_status` is the ":status" of the response headers (0 when none arrived). `grpc_status` and
// `grpc_message` are the raw header values when present. Without grpc-status the status is derived
// from the HTTP status.
Status status_from_response(int http_status, std::optional<std::string_view> grpc_status,
                            std::optional<std::string_view> grpc_message,
                            std::optional<std::string_view> grpc_details_bin);

}  // namespace quellmar::grpc

/*
 * Tests the status helpers: numeric codes map to names, and out-of-range values become Unknown;
 * to_string renders a status with its escaped message, details and metadata; percent_decode leaves
 * malformed or non-UTF-8 input untouched; and status_from_response picks a code from grpc-status,
 * falling back to the HTTP status.
 */
#include "grpc/status.h"

#include <gtest/gtest.h>

namespace quellmar::grpc {
namespace {

TEST(Status, CodeNamesFollowTheirValues) {
  // Values 17 and above have no name of their own and come out as Unknown.
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "Ok"},          {1, "Cancelled"}, {2, "Unknown"},      {7, "PermissionDenied"},
      {11, "OutOfRange"}, {13, "Internal"}, {14, "Unavailable"}, {16, "Unauthenticated"},
      {17, "Unknown"},    {999, "Unknown"},
  };
  for (auto [value, name] : cases) EXPECT_EQ(code_name(code_from_value(value)), name) << value;
}

TEST(Status, Formatting) {
  Status plain(Code::PermissionDenied, "join code rejected");
  EXPECT_EQ(to_string(plain),
            R"(status: PermissionDenied, message: "join code rejected", details: [], metadata: {})");

  // The message holds a pair of quotes, a backslash and a newline, and each is written back
  // escaped in the output.
  Status full(Code::Internal, "say \"hi\"\\\n");
  full.details = {1, 2, 255};
  full.metadata = {{"content-type", "application/grpc"}, {"x-id", "7"}};
  EXPECT_EQ(to_string(full), R"(status: Internal, message: "say \"hi\"\\\n", details: [1, 2, 255], )"
                             R"(metadata: {"content-type": "application/grpc", "x-id": "7"})");

  // StatusError's what() text is the same to_string rendering.
  StatusError error(plain);
  EXPECT_STREQ(error.what(), to_string(plain).c_str());
  EXPECT_EQ(error.status().code, Code::PermissionDenied);
}

TEST(Status, PercentDecoding) {
  // A broken escape such as %zz, a short %4 or a trailing % stays as written; hex digits in either
  // letter case decode.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "plain"},
      {"50%25 off", "50% off"},
      {"caf%C3%A9", "caf\xc3\xa9"},
      {"%e2%9c%93", "\xe2\x9c\x93"},
      {"bad %zz and %4", "bad %zz and %4"},
      {"trailing %", "trailing %"},
      // A decoded result that is not UTF-8 leaves the text as it came.
      {"%ff%fe", "%ff%fe"},
      {"", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(Status, FromResponse) {
  struct Case {
    int http;
    std::optional<std::string_view> grpc_status, grpc_message, details;
    Code code;
    std::string message;
    std::vector<std::uint8_t> details_out;
  };
  // An unparsable grpc-status, including one with a leading sign, gives Unknown and names the
  // text; without grpc-status, HTTP 200 is a protocol error while other HTTP statuses map to codes
  // of their own; details text that does not decode leaves details empty.
  const Case cases[] = {
      {200, "0", std::nullopt, std::nullopt, Code::Ok, "", {}},
      {200, "7", "no%20entry", std::nullopt, Code::PermissionDenied, "no entry", {}},
      {200, "42", "x", std::nullopt, Code::Unknown, "x", {}},
      {200, "abc", std::nullopt, std::nullopt, Code::Unknown, "invalid grpc-status: abc", {}},
      {200, "+1", std::nullopt, std::nullopt, Code::Unknown, "invalid grpc-status: +1", {}},
      {200,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       Code::Internal,
       "protocol error: missing grpc-status",
       {}},
      {404, std::nullopt, std::nullopt, std::nullopt, Code::Unimplemented, "HTTP status code 404", {}},
      {503, std::nullopt, std::nullopt, std::nullopt, Code::Unavailable, "HTTP status code 503", {}},
      {500, std::nullopt, std::nullopt, std::nullopt, Code::Unknown, "HTTP status code 500", {}},
      {401, std::nullopt, std::nullopt, std::nullopt, Code::Unauthenticated, "HTTP status code 401", {}},
      // grpc-status wins over the HTTP status.
      {503, "5", "gone", std::nullopt, Code::NotFound, "gone", {}},
      {200, "3", "bad", "AQID", Code::InvalidArgument, "bad", {1, 2, 3}},
      {200, "3", "bad", "AQI=", Code::InvalidArgument, "bad", {1, 2}},
      {200, "3", "bad", "!!", Code::InvalidArgument, "bad", {}},
  };
  for (const auto& c : cases) {
    auto s = status_from_response(c.http, c.grpc_status, c.grpc_message, c.details);
    // The HTTP status and the grpc-status, or - when absent, identify the failing case.
    EXPECT_EQ(s.code, c.code) << c.http << " " << c.grpc_status.value_or("-");
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(s.details, c.details_out);
  }
}

}  // namespace
}  // namespace quellmar::grpc

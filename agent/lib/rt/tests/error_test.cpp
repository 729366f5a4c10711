/*
 * Tests the error report format and the cause chain. chain_of builds a nested exception from a
 * list of messages, working from the last, innermost message outward: for {"a", "b"} it makes
 * Error("b") and then throws "a" with that as its cause.
 */
#include "rt/error.h"

#include <gtest/gtest.h>

namespace quellmar {
namespace {

std::exception_ptr chain_of(std::vector<std::string> messages) {
  // messages[0] is the outermost.
  std::exception_ptr e;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    // The innermost message has no cause, so it becomes a plain Error.
    if (!e) {
      e = std::make_exception_ptr(Error(*it));
      continue;
    }
    try {
      throw_with_cause(*it, e);
    } catch (...) {
      e = std::current_exception();
    }
  }
  return e;
}

TEST(ErrorReport, Formats) {
  struct Case {
    std::vector<std::string> chain;
    std::string want;
  } cases[] = {
      {{"channel closed"}, "Error: channel closed\n"},
      {{"transport error", "tcp connect error: Connection refused (os error 111)"},
       "Error: transport error\n\nCaused by:\n    tcp connect error: Connection refused (os error 111)\n"},
      {{"transport error", "tcp connect error", "Connection refused (os error 111)", "deepest"},
       "Error: transport error\n\nCaused by:\n"
       "    0: tcp connect error\n"
       "    1: Connection refused (os error 111)\n"
       "    2: deepest\n"},
      {{"top", "line one\nline two"}, "Error: top\n\nCaused by:\n    line one\n    line two\n"},
      {{"top", "a", "first\nsecond"}, "Error: top\n\nCaused by:\n    0: a\n    1: first\n       second\n"},
  };
  // A single cause is printed without an index under "Caused by:", several causes are numbered
  // from 0, and the lines of a multiline message are indented to line up.
  for (const auto& c : cases) EXPECT_EQ(format_error_report(chain_of(c.chain)), c.want);
}

TEST(ErrorReport, NumbersRightAlignedInFiveColumns) {
  std::vector<std::string> chain{"top"};
  for (int i = 0; i < 12; ++i) chain.push_back("c" + std::to_string(i));
  auto text = format_error_report(chain_of(chain));
  // Indices are right-aligned in five columns, so 9 gets four leading spaces and 10 gets three.
  EXPECT_NE(text.find("\n    9: c9\n   10: c10\n   11: c11\n"), std::string::npos) << text;
}

TEST(ErrorChain, ForeignExceptionsCount) {
  std::exception_ptr e;
  try {
    try {
      throw std::runtime_error("inner");
    } catch (...) {
      std::throw_with_nested(Error("outer"));
    }
  } catch (...) {
    e = std::current_exception();
  }
  // A std::runtime_error nested with std::throw_with_nested still appears in the chain.
  EXPECT_EQ(error_chain(e), (std::vector<std::string>{"outer", "inner"}));
}

}  // namespace
}  // namespace quellmar

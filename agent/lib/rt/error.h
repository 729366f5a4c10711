// Start-up failures travel as exceptions whose causes form the standard nested-exception chain:
// catch the cause, then std::throw_with_nested(Error("what failed")). The report prints the chain.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace quellmar {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws Error(message) with `cause` nested inside it.
[[noreturn]] void throw_with_cause(std::string message, std::exception_ptr cause);

// The messages of an exception and of every nested cause, outermost first.
std::vector<std::string> error_chain(std::exception_ptr error);

// The text printed on standard error for a failed run: "Error: " and the message, then, when there
// are causes, a blank line, "Caused by:" and the causes (numbered when there are two or more).
// Ends with a line feed.
std::string format_error_report(std::exception_ptr error);

}  // namespace quellmar

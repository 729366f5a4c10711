// Runs a program to completion with a given environment and captures both output streams.
#pragma once

#include <string>
#include <vector>

namespace quellmar::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// `env` replaces the whole environment. `timeout_ms` kills the child when it runs longer.
ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          int timeout_ms = 20000);

}  // namespace quellmar::testing

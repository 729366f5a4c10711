// Prints the system's message for each Windows error code given, one per line, as the agent words
// it ("<message> (os error N)"), so the tests under Wine can expect the system's own texts.
#include <cstdlib>
#include <string>

#include "rt/console.h"
#include "rt/wide_text.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    auto code = std::strtoul(argv[i], nullptr, 10);
    quellmar::rt::write_std(quellmar::rt::StdStream::Out, quellmar::rt::os_error_text(code) + "\n");
  }
  return 0;
}

/*
 * Linux layer: descriptors 1 and 2 through write(2), isatty for terminals, and SIGPIPE ignored so
 * a write to a gone reader fails with EPIPE.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "rt/console.h"

namespace quellmar::rt {

namespace {

int descriptor(StdStream stream) { return stream == StdStream::Out ? STDOUT_FILENO : STDERR_FILENO; }

}  // namespace

void write_std(StdStream stream, std::string_view text) noexcept {
  int fd = descriptor(stream);
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // Only an interrupted call is retried; any other error drops the rest of the text.
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

bool is_terminal(StdStream stream) noexcept { return ::isatty(descriptor(stream)) == 1; }

void survive_closed_std_streams() noexcept { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace quellmar::rt

#include "cli.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "agent/session.h"
#include "config.h"
#include "rt/error.h"
#include "rt/runtime.h"

namespace quellmar::agent {

namespace {

void write_stream(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

boost::asio::awaitable<void> run_cli(std::vector<std::string> args) {
  std::string word = args.size() > 1 ? args[1] : "up";
  if (word == "up") {
    co_await run_session(config_from_env());
    co_return;
  }
  if (word == "status") {
    write_stream(stdout, STATUS_TEXT);
    co_return;
  }
  if (word == "down") {
    write_stream(stdout, DOWN_TEXT);
    co_return;
  }
  if (word == "help" || word == "-h" || word == "--help") {
    write_stream(stderr, USAGE);
    co_return;
  }
  std::string text = "quellmar: unknown command '" + word + "'\n\n" + USAGE;
  write_stream(stderr, text);
  std::fflush(stdout);
  ::_exit(2);
}

int agent_main(int argc, char** argv) {
  // A standard output that is closed early (`quellmar-agent up | head -n1`) must not end the run
  // before its shutdown: a log line that cannot be written is dropped and the run goes on.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  std::unique_ptr<rt::Runtime> runtime;
  try {
    runtime = std::make_unique<rt::Runtime>();
  } catch (const std::exception& e) {
    std::string text = std::string("Failed building the Runtime: ") + e.what() + "\n";
    write_stream(stderr, text);
    return 101;
  }
  int status = 0;
  try {
    runtime->block_on(run_cli(std::move(args)));
  } catch (...) {
    write_stream(stderr, format_error_report(std::current_exception()));
    status = 1;
  }
  std::fflush(stdout);
  runtime->shutdown();
  return status;
}

}  // namespace quellmar::agent

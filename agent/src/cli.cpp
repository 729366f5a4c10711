#include "cli.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "agent/session.h"
#include "config.h"
#include "rt/console.h"
#include "rt/error.h"
#include "rt/heap.h"
#include "rt/packet_thread.h"
#include "rt/process_env.h"
#include "rt/runtime.h"
#include "rt/usable_cores.h"
#include "tundev/tun_device.h"

namespace quellmar::agent {

boost::asio::awaitable<void> run_cli(std::vector<std::string> args,
                                     boost::asio::any_io_executor packet_executor,
                                     boost::asio::any_io_executor writer_executor) {
  std::string word = args.size() > 1 ? args[1] : "up";
  if (word == "up") {
    co_await run_session(config_from_env(), std::move(packet_executor), std::move(writer_executor));
    co_return;
  }
  if (word == "status") {
    rt::write_std(rt::StdStream::Out, STATUS_TEXT);
    co_return;
  }
  if (word == "down") {
    rt::write_std(rt::StdStream::Out, DOWN_TEXT);
    co_return;
  }
  if (word == "help" || word == "-h" || word == "--help") {
    rt::write_std(rt::StdStream::Err, USAGE);
    co_return;
  }
  std::string text = "quellmar: unknown command '" + word + "'\n\n" + USAGE;
  rt::write_std(rt::StdStream::Err, text);
  std::fflush(stdout);
  std::_Exit(2);
}

int agent_main(int argc, char** argv) {
  // A standard output that is closed early (`quellmar-agent up | head -n1`) must not end the run
  // before its shutdown: a log line that cannot be written is dropped and the run goes on.
  rt::survive_closed_std_streams();
  rt::tune_heap();
  std::vector<std::string> args = rt::process_args(argc, argv);
  std::unique_ptr<rt::Runtime> runtime;
  // Never destroyed: the tasks left on it at exit (the TUN reader ends only with the process) hold
  // channels of the runtime, and its executor must outlive them. It is stopped before the exit.
  static rt::PacketThread* packet_thread = nullptr;
  // Where the TUN writer moves while a stream keeps it busy: writing into the adapter runs the
  // system's own stack for each packet, a fifth to a third of the receiving side's packet thread in
  // a 1-stream transfer, which then goes on meanwhile. Not with one core, where the move would only
  // cost switches between the two threads, nor where a write only hands the packet to the driver's
  // ring (Wintun).
  static rt::PacketThread* writer_thread = nullptr;
  try {
    runtime = std::make_unique<rt::Runtime>();
    packet_thread = new rt::PacketThread();
    if (tundev::writes_run_the_stack() && rt::usable_cores() > 1) writer_thread = new rt::PacketThread();
  } catch (const std::exception& e) {
    std::string text = std::string("Failed building the Runtime: ") + e.what() + "\n";
    rt::write_std(rt::StdStream::Err, text);
    return 101;
  }
  int status = 0;
  try {
    runtime->block_on(run_cli(std::move(args), packet_thread->executor(),
                              writer_thread ? writer_thread->executor() : boost::asio::any_io_executor{}));
  } catch (...) {
    rt::write_std(rt::StdStream::Err, format_error_report(std::current_exception()));
    status = 1;
  }
  std::fflush(stdout);
  packet_thread->stop();
  if (writer_thread) writer_thread->stop();
  runtime->shutdown();
  return status;
}

}  // namespace quellmar::agent

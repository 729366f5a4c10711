// The agent's command line: one optional command word.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quellmar::agent {

inline constexpr const char USAGE[] =
    "quellmar \u2014 auto-mesh VPN agent\n"
    "\n"
    "usage:\n"
    "  quellmar up        connect this device and maintain the mesh\n"
    "  quellmar status    show peers, mesh IPs, and connection state\n"
    "  quellmar down      disconnect the running daemon\n";

inline constexpr const char STATUS_TEXT[] =
    "quellmar: `status` is not available on Windows (the app manages the connection).\n";
inline constexpr const char DOWN_TEXT[] =
    "quellmar: `down` is not available on Windows \u2014 close the connection from the app.\n";

// Runs the command named by args[1] ("up" when absent). Throws the session's start-up error. An
// unrecognised command ends the process with status 2. The executors: see run_session.
boost::asio::awaitable<void> run_cli(std::vector<std::string> args,
                                     boost::asio::any_io_executor packet_executor = {},
                                     boost::asio::any_io_executor writer_executor = {});

// Builds the runtime, drives run_cli on it and turns the outcome into the exit status.
int agent_main(int argc, char** argv);

}  // namespace quellmar::agent

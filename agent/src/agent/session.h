// One run of the agent: registration, map stream, the WireGuard backend, run loop and shutdown.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config.h"
#include "rt/task.h"

namespace quellmar::agent {

enum class ShutdownReason { Interrupted, MapStreamClosed, RunWindowElapsed };

// The log line of each reason.
const char* shutdown_line(ShutdownReason reason);

// Waits once for the first of: Ctrl+C (or a failure to listen for it), the end of the map consumer,
// the end of the run window (`run_secs` from now; none without it). Ctrl+C is handled only while this
// waits; before and after, the default action ends the process.
boost::asio::awaitable<ShutdownReason> wait_for_shutdown(rt::TaskHandle& consumer,
                                                         std::optional<std::uint64_t> run_secs);

// Returns after an orderly shutdown; throws the start-up error (with its causes) unchanged. The data
// plane and the TUN adapter's tasks run on `packet_executor` (a thread of their own) when given, the
// adapter's writer on `writer_executor` (another) while it is busy.
boost::asio::awaitable<void> run_session(AgentConfig config,
                                         boost::asio::any_io_executor packet_executor = {},
                                         boost::asio::any_io_executor writer_executor = {});

}  // namespace quellmar::agent

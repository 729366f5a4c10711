// One run of the agent: registration, map stream, optional data plane, run loop and shutdown.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "config.h"

namespace quellmar::agent {

// Returns after an orderly shutdown; throws the start-up error (with its causes) unchanged.
boost::asio::awaitable<void> run_session(AgentConfig config);

}  // namespace quellmar::agent

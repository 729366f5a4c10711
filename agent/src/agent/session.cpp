#include "agent/session.h"

#include "rt/error.h"

namespace quellmar::agent {

boost::asio::awaitable<void> run_session(AgentConfig) {
  throw Error("the session run is not available in this build");
  co_return;
}

}  // namespace quellmar::agent

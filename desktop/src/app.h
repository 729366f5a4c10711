// The application state shared by the page commands. Each slot is its own lock around an optional
// value and is held only to copy, replace or take that value, never across a request or a timer.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "agent_process.h"

namespace quellmar::desktop {

struct ActiveSession {
  std::string region_id;
  std::string session_id;
};

struct App {
  std::mutex login_token_mutex;
  std::optional<std::string> login_token;

  std::mutex active_session_mutex;
  std::optional<ActiveSession> active_session;

  std::mutex agent_child_mutex;
  std::optional<AgentProcess> agent_child;
};

}  // namespace quellmar::desktop

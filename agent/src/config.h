// The agent's settings, read once from QUELLMAR_* variables before the session starts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "rt/net_addr.h"

namespace quellmar::agent {

inline constexpr const char AGENT_VERSION[] = "0.1.0";
inline constexpr const char DEFAULT_SERVER[] = "http://127.0.0.1:50051";
inline constexpr const char DEFAULT_HOSTNAME[] = "agent";

struct AgentConfig {
  std::string server = DEFAULT_SERVER;
  std::string join_code;
  std::string hostname = DEFAULT_HOSTNAME;
  std::string agent_version = AGENT_VERSION;
  std::optional<std::uint64_t> run_secs;
  bool userspace_backend = false;
  std::optional<SocketAddr> stun_addr;
  std::optional<SocketAddr> relay_addr;
  bool tun_enabled = false;
  std::uint16_t wg_port = 0;
  std::optional<IpAddr> public_ip;
  std::optional<std::string> exit_node;
};

// Reads a variable: nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Never fails: an unset, non-UTF-8 or unusable value gives the field's default.
AgentConfig config_from_env();
AgentConfig config_from_env(const EnvLookup& lookup);

}  // namespace quellmar::agent

/*
 * Builds the agent's settings from environment variables through a lookup function, so a caller
 * can pass its own lookup while the no-argument form reads the process environment. Every variable
 * goes through text_var, so a value that is not valid UTF-8 counts as unset, and an unset variable
 * leaves its field's default.
 */
#include "config.h"

#include "launch_contract.h"
#include "rt/process_env.h"
#include "rt/text.h"

namespace quellmar::agent {

namespace {

// A value that is not valid text counts as unset.
std::optional<std::string> text_var(const EnvLookup& lookup, const char* name) {
  auto v = lookup(name);
  if (v && !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace

AgentConfig config_from_env(const EnvLookup& lookup) {
  AgentConfig c;
  if (auto v = text_var(lookup, ENV_SERVER)) c.server = *v;
  if (auto v = text_var(lookup, ENV_JOIN_CODE)) c.join_code = *v;
  if (auto v = text_var(lookup, ENV_HOSTNAME)) c.hostname = *v;
  if (auto v = text_var(lookup, ENV_AGENT_RUN_SECS)) c.run_secs = parse_unsigned(*v);
  // Any value other than the keyword selects the non-userspace backend, even when set.
  if (auto v = text_var(lookup, ENV_WG_BACKEND)) c.userspace_backend = *v == USERSPACE_WG_KEYWORD;
  if (auto v = text_var(lookup, ENV_STUN_ADDR)) c.stun_addr = parse_socket_addr(*v);
  if (auto v = text_var(lookup, ENV_RELAY_ADDR)) c.relay_addr = parse_socket_addr(*v);
  // Only exactly "1" enables the TUN device; "true" or "yes" leave it off.
  if (auto v = text_var(lookup, ENV_TUN)) c.tun_enabled = *v == "1";
  if (auto v = text_var(lookup, ENV_WG_PORT)) {
    // A value that parse_unsigned rejects under the 65535 bound leaves wg_port at 0.
    if (auto port = parse_unsigned(*v, 65535)) c.wg_port = static_cast<std::uint16_t>(*port);
  }
  if (auto v = text_var(lookup, ENV_PUBLIC_IP)) c.public_ip = parse_ip_addr(*v);
  // An empty value leaves exit_node unset instead of naming an empty node.
  if (auto v = text_var(lookup, ENV_EXIT_NODE); v && !v->empty()) c.exit_node = *v;
  return c;
}

AgentConfig config_from_env() {
  return config_from_env([](const char* name) { return rt::env_var(name); });
}

}  // namespace quellmar::agent

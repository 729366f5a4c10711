/*
 * Registers the node with the control plane. It generates a fresh identity and makes two calls on
 * one channel: Begin, which returns a nonce, then Complete, which carries the signed nonce and the
 * node's keys. It logs the assigned node ID, mesh IP, region and edge, then opens a second channel
 * for the map stream. Both `register_node` overloads copy the config into the coroutine, so its
 * frame never refers to the caller's object across a suspension.
 */
#include "agent/registration.h"

#include "rt/log.h"

namespace quellmar::agent {

namespace asio = boost::asio;

namespace {

asio::awaitable<Registration> run_registration(AgentConfig config, grpc::TlsTrust trust) {
  Registration reg;
  reg.identity = generate_node_identity();
  reg.registration_channel = co_await connect_control_plane(config.server, trust);
  // The client is built on the registration channel and stored in `reg`, so the channel and client
  // stay together in the result after registration ends.
  auto& client = reg.registration_client.emplace(reg.registration_channel);

  v1::BeginRequest begin;
  begin.join_code = config.join_code;
  begin.node_key = reg.identity.node_key;
  begin.agent_version = config.agent_version;
  auto challenge = co_await client.begin(std::move(begin));
  // A failed Begin is rethrown as its status, and Complete is never attempted.
  if (!challenge) throw grpc::StatusError(std::move(challenge.error()));

  // The server's challenge nonce is signed with this run's identity, so Complete proves that the
  // sender holds the node key sent in Begin.
  auto signature = sign_nonce(reg.identity, challenge->nonce);
  v1::CompleteRequest complete;
  complete.join_code = config.join_code;
  complete.node_key = reg.identity.node_key;
  complete.wg_public_key = reg.identity.wg_public_key;
  complete.signature.assign(signature.begin(), signature.end());
  complete.hostname = config.hostname;
  complete.os = OS_NAME;
  auto completed = co_await client.complete(std::move(complete));
  if (!completed) throw grpc::StatusError(std::move(completed.error()));
  reg.response = std::move(*completed);

  log::info("quellmar_agent::agent", "registered",
            {{"node_id", reg.response.node_id},
             {"mesh_ip", reg.response.mesh_ip},
             {"home_region", reg.response.home_region},
             {"edge", reg.response.edge_endpoint}});

  // This is the last use of `trust`, so it is moved. The stream channel is separate from the idle
  // registration channel.
  reg.stream_channel = co_await connect_control_plane(config.server, std::move(trust));
  co_return reg;
}

}  // namespace

asio::awaitable<Registration> register_node(const AgentConfig& config) {
  return register_node(config, grpc::TlsTrust::builtin_roots());
}

asio::awaitable<Registration> register_node(const AgentConfig& config, grpc::TlsTrust trust) {
  AgentConfig copy = config;
  return run_registration(std::move(copy), std::move(trust));
}

}  // namespace quellmar::agent

// Registration of this run's node with the control plane: fresh keys, Begin, the signed nonce,
// Complete, the "registered" line and the second channel for the map stream.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "agent/control_plane.h"
#include "agent/identity.h"
#include "config.h"
#include "grpc/channel.h"
#include "wire/messages.h"

namespace quellmar::agent {

inline constexpr const char OS_NAME[] = "windows";

struct Registration {
  NodeIdentity identity;
  v1::CompleteResponse response;
  // Held open and idle for the whole run.
  std::shared_ptr<grpc::Channel> registration_channel;
  std::optional<RegistrationServiceClient> registration_client;
  // Ready for the map stream.
  std::shared_ptr<grpc::Channel> stream_channel;
};

// Throws every failure unchanged: grpc::StatusError for a failed call, the quellmar::Error chain of
// the connect otherwise. Nothing is retried.
boost::asio::awaitable<Registration> register_node(const AgentConfig& config);
// The same with other trust anchors for https (tests with their own CA).
boost::asio::awaitable<Registration> register_node(const AgentConfig& config, grpc::TlsTrust trust);

}  // namespace quellmar::agent

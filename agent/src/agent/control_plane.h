// The control plane's two services over gRPC channels: registration (Begin, Complete) and the
// network-map stream.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "grpc/channel.h"
#include "rt/channels.h"
#include "rt/result.h"
#include "wire/messages.h"

namespace quellmar::agent {

inline constexpr const char BEGIN_PATH[] = "/quellmar.v1.RegistrationService/Begin";
inline constexpr const char COMPLETE_PATH[] = "/quellmar.v1.RegistrationService/Complete";
inline constexpr const char STREAM_PATH[] = "/quellmar.v1.MapStreamService/Stream";

// A ready channel to `server`, with TLS from the built-in roots exactly when the text begins with
// "https"; throws the errors of grpc::connect.
boost::asio::awaitable<std::shared_ptr<grpc::Channel>> connect_control_plane(const std::string& server);
// The same with other trust anchors (tests with their own CA).
boost::asio::awaitable<std::shared_ptr<grpc::Channel>> connect_control_plane(const std::string& server,
                                                                             grpc::TlsTrust trust);

class RegistrationServiceClient {
 public:
  explicit RegistrationServiceClient(std::shared_ptr<grpc::Channel> channel) : channel_(std::move(channel)) {}

  boost::asio::awaitable<Result<v1::BeginResponse, grpc::Status>> begin(v1::BeginRequest request);
  boost::asio::awaitable<Result<v1::CompleteResponse, grpc::Status>> complete(v1::CompleteRequest request);

  const std::shared_ptr<grpc::Channel>& channel() const noexcept { return channel_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
};

// The server's side of an open map stream.
class MapStream {
 public:
  explicit MapStream(grpc::ResponseStream stream) : stream_(std::move(stream)) {}

  // The next message; a message that does not decode is an Internal error item with the decoder's
  // text. nullopt after a clean end.
  boost::asio::awaitable<std::optional<Result<v1::ServerToAgent, grpc::Status>>> next();

 private:
  grpc::ResponseStream stream_;
};

class MapStreamServiceClient {
 public:
  explicit MapStreamServiceClient(std::shared_ptr<grpc::Channel> channel) : channel_(std::move(channel)) {}

  // Opens Stream; the messages of `requests` are sent in order, and the request side is closed when
  // every sender of the queue is gone.
  boost::asio::awaitable<Result<MapStream, grpc::Status>> stream(
      rt::QueueReceiver<v1::AgentToServer> requests);

 private:
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace quellmar::agent

/*
 * Client side of the control plane's gRPC services. Each unary call encodes its request, sends it
 * on the shared channel under the method's path, and passes the reply through decode_response,
 * which turns a transport error or an undecodable payload into a grpc::Status. The map stream
 * wraps the request queue as a message source and decodes each server message the same way.
 */
#include "agent/control_plane.h"

#include "wire/codec.h"

namespace quellmar::agent {

namespace asio = boost::asio;

namespace {

template <class Response>
Result<Response, grpc::Status> decode_response(Result<grpc::Bytes, grpc::Status> reply) {
  // Transport failures pass through unchanged; only a payload that wire::decode rejects becomes an
  // Internal status carrying the decoder's text.
  if (!reply) return fail(std::move(reply.error()));
  auto decoded = wire::decode<Response>(*reply);
  if (!decoded) return fail(grpc::Status(grpc::Code::Internal, std::move(decoded.error())));
  return std::move(*decoded);
}

template <class Response>
asio::awaitable<Result<Response, grpc::Status>> call_unary(std::shared_ptr<grpc::Channel> channel,
                                                           std::string path, grpc::Bytes request) {
  co_return decode_response<Response>(co_await channel->unary(std::move(path), std::move(request)));
}

asio::awaitable<Result<MapStream, grpc::Status>> open_map_stream(std::shared_ptr<grpc::Channel> channel,
                                                                 grpc::MessageSource source) {
  auto opened = co_await channel->bidi_stream(STREAM_PATH, std::move(source));
  if (!opened) co_return fail(std::move(opened.error()));
  co_return MapStream(std::move(*opened));
}

}  // namespace

asio::awaitable<std::shared_ptr<grpc::Channel>> connect_control_plane(const std::string& server) {
  return grpc::connect(server, grpc::TlsTrust::builtin_roots());
}

asio::awaitable<std::shared_ptr<grpc::Channel>> connect_control_plane(const std::string& server,
                                                                      grpc::TlsTrust trust) {
  return grpc::connect(server, std::move(trust));
}

asio::awaitable<Result<v1::BeginResponse, grpc::Status>> RegistrationServiceClient::begin(
    v1::BeginRequest request) {
  return call_unary<v1::BeginResponse>(channel_, BEGIN_PATH, wire::encode(request));
}

asio::awaitable<Result<v1::CompleteResponse, grpc::Status>> RegistrationServiceClient::complete(
    v1::CompleteRequest request) {
  return call_unary<v1::CompleteResponse>(channel_, COMPLETE_PATH, wire::encode(request));
}

asio::awaitable<std::optional<Result<v1::ServerToAgent, grpc::Status>>> MapStream::next() {
  using Item = Result<v1::ServerToAgent, grpc::Status>;
  auto item = co_await stream_.next();
  // A nullopt from the response stream ends the map stream; each present item, success or error,
  // goes through the same decoding as a unary reply.
  if (!item) co_return std::nullopt;
  co_return std::optional<Item>(decode_response<v1::ServerToAgent>(std::move(*item)));
}

asio::awaitable<Result<MapStream, grpc::Status>> MapStreamServiceClient::stream(
    rt::QueueReceiver<v1::AgentToServer> requests) {
  // The receiver moves into a shared_ptr so the source lambda shares ownership of it for as long
  // as the stream keeps that source.
  auto queue = std::make_shared<rt::QueueReceiver<v1::AgentToServer>>(std::move(requests));
  grpc::MessageSource source = [queue]() -> asio::awaitable<std::optional<grpc::Bytes>> {
    auto message = co_await queue->receive();
    // An empty receive ends the request side: returning nullopt tells the stream that nothing more
    // will be sent.
    if (!message) co_return std::nullopt;
    co_return wire::encode(*message);
  };
  return open_map_stream(channel_, std::move(source));
}

}  // namespace quellmar::agent

// A gRPC channel: one HTTP/2 connection (cleartext with prior knowledge, or TLS with ALPN "h2") on
// which unary and bidirectional-streaming calls are multiplexed. The connection is driven in the
// background on a strand of the executor that connected it; every method may be called from any
// thread of that executor. Nothing is retried, nothing times out, nothing is compressed, no
// metadata is sent beyond what gRPC requires.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "grpc/status.h"
#include "rt/result.h"

namespace quellmar::grpc {

using Bytes = std::vector<std::uint8_t>;

// The trust anchors of TLS connections, as a PEM bundle of certificates.
struct TlsTrust {
  TlsTrust() = default;
  explicit TlsTrust(std::string pem_bundle) : pem(std::move(pem_bundle)) {}
  std::string pem;
  // The public roots embedded at build time.
  static TlsTrust builtin_roots();
};

// Yields the next request message of a stream, or nullopt to half-close the request side. Called
// again only after the previous message was handed to the connection. Inside a coroutine, bind the
// lambda to a named MessageSource first: g++ 12 destroys a lambda converted to std::function in a
// co_await expression twice.
using MessageSource = std::function<boost::asio::awaitable<std::optional<Bytes>>()>;

namespace detail {
class Connection;
struct Call;
}  // namespace detail

class Channel;

// The response side of a streaming call. Dropping it cancels the call.
class ResponseStream {
 public:
  ResponseStream(ResponseStream&&) noexcept;
  ResponseStream& operator=(ResponseStream&&) noexcept;
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;
  ~ResponseStream();

  // The next message; an error item when the call ends with a non-OK status, when a message is too
  // large or malformed, or when the connection is lost; nullopt after the server ended the call with
  // OK. After an error item or the end, every call returns nullopt.
  boost::asio::awaitable<std::optional<Result<Bytes, Status>>> next();

  // The response headers, without pseudo-headers.
  const std::vector<Header>& headers() const;

 private:
  friend class Channel;
  ResponseStream(std::shared_ptr<Channel> channel, std::shared_ptr<detail::Call> call);
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<detail::Call> call_;
};

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  explicit Channel(std::shared_ptr<detail::Connection> connection);
  ~Channel();  // closes the connection
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // One request message, one response message. `path` is the method path, e.g.
  // "/quellmar.v1.RegistrationService/Begin".
  boost::asio::awaitable<Result<Bytes, Status>> unary(std::string path, Bytes request);

  // Opens a bidirectional stream whose requests come from `requests`; completes once the server
  // has answered with its response headers (or has ended the call at once).
  boost::asio::awaitable<Result<ResponseStream, Status>> bidi_stream(std::string path,
                                                                     MessageSource requests);

  // False once the connection is closed or lost.
  bool is_open() const;

  // Closes the connection; calls still running end with an error item.
  void close();

 private:
  friend class ResponseStream;
  boost::asio::awaitable<Result<Bytes, Status>> unary_call(std::string path, Bytes request);
  boost::asio::awaitable<Result<ResponseStream, Status>> open_stream(std::string path,
                                                                     MessageSource requests);
  std::shared_ptr<detail::Connection> connection_;
};

// Connects to `url`. Throws quellmar::Error "invalid URI" (caused by the parser's description) or
// "transport error" (caused by what failed: "invalid URL, scheme is missing", "Connecting to HTTPS
// without TLS enabled", "tcp connect error", the TLS handshake, "HTTP/2 was not negotiated.", the
// HTTP/2 handshake). TLS is set up exactly when `url` begins with the lower-case letters "https";
// the connection uses it exactly when the scheme is https. Completes when the server's HTTP/2
// settings have arrived.
boost::asio::awaitable<std::shared_ptr<Channel>> connect(std::string url, TlsTrust trust);

}  // namespace quellmar::grpc

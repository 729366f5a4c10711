// The HTTPS client every command talks to the web API with: libcurl with its defaults (proxies from
// the environment, "Accept: */*", no User-Agent) and the built-in root table as the only trust
// anchors. Redirects are followed by the client itself: 301, 302, 303, 307 and 308, at most 10, never
// from https to http. A request is sent once: a connection that dies under it fails it. Bodies are
// bounded. One client keeps its own connection pool; a client serves one task at a time.
//
// Transfers block inside libcurl, so each one runs on a thread of its own and the awaiting coroutine
// is resumed on its executor when it ends: no runtime thread ever waits for the network.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quellmar::desktop {

// Which responses' bodies the caller reads. A response whose body is not read is settled by its status
// line and headers: the transfer ends there and its body is neither awaited nor kept.
enum class ReadBody { Always, OnSuccess /* 2xx only */, Never };

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> json_body;
  ReadBody read_body = ReadBody::Always;
};

// A response body past this size fails the request with a body error.
constexpr std::size_t MAX_BODY_BYTES = 4u << 20;

// What the client's failures read as; the texts are the ones the page shows.
enum class HttpErrorKind { Builder, Request, Redirect, Body, Decode };

struct HttpError {
  HttpErrorKind kind;
  std::string url;  // empty when the failure concerns no request URL

  std::string text() const;
};

struct HttpResponse {
  long status = 0;
  std::string body;  // empty when it was not read
};

struct HttpOutcome {
  std::optional<HttpResponse> response;  // set when a response arrived
  std::optional<HttpError> error;        // set when the transfer failed
};

class HttpClient {
 public:
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs the transfer on a thread of its own; never throws.
  static boost::asio::awaitable<HttpOutcome> send(std::shared_ptr<HttpClient> client, HttpRequest request);

  // The blocking transfer itself. `settled` is called once with the outcome: at the latest when
  // perform returns, or as soon as the head of a response whose body is not read has come, while
  // perform still takes in what of that body trails the head, for a second at most.
  void perform(const HttpRequest& request, const std::function<void(HttpOutcome)>& settled);
  // The same, returning the outcome.
  HttpOutcome perform(const HttpRequest& request);

 private:
  friend std::shared_ptr<HttpClient> make_http_client(std::string_view root_certificates_pem);
  HttpClient() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `root_certificates_pem` must outlive the client (it is the embedded table, or a test's CA).
// Aborts with "http client" when libcurl cannot make a handle: no input leads there.
std::shared_ptr<HttpClient> make_http_client(std::string_view root_certificates_pem);

// Waits until every transfer thread has ended (tests tear the runtime down only after that).
void wait_for_transfers();

// "401 Unauthorized", "599 <unknown status code>".
std::string status_text(long status);

// Percent-encodes every byte outside RFC 3986's unreserved set, with upper-case hex digits.
std::string percent_encode(std::string_view text);

}  // namespace quellmar::desktop

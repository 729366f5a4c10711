// The HTTPS client every command talks to the web API with: libcurl with its defaults (proxies from
// the environment, up to 10 redirects, "Accept: */*", no User-Agent) and the built-in root table as
// the only trust anchors. One client keeps its own connection pool; a client serves one task at a
// time.
//
// Transfers block inside libcurl, so each one runs on a thread of its own and the awaiting coroutine
// is resumed on its executor when it ends: no runtime thread ever waits for the network.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quellmar::desktop {

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> json_body;
};

// What the client's failures read as; the texts are the ones the page shows.
enum class HttpErrorKind { Builder, Request, Redirect, Body, Decode };

struct HttpError {
  HttpErrorKind kind;
  std::string url;  // empty when the failure concerns no request URL

  std::string text() const;
};

struct HttpResponse {
  long status = 0;
  std::string body;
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

  // The blocking transfer itself.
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

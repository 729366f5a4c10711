#include "http_client.h"

#include <curl/curl.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quellmar::desktop {

namespace asio = boost::asio;

namespace {

constexpr long MAX_REDIRECTS = 10;

// curl_global_init is not thread-safe; run it once before the first handle.
void global_init() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

struct TransferCount {
  std::mutex mutex;
  std::condition_variable idle;
  unsigned running = 0;
};

TransferCount& transfers() {
  static TransferCount t;
  return t;
}

size_t write_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Counts the final (not 1xx) status lines, one per response of the redirect chain, so a failure after
// the last hop's head is a body error and one before it a send error.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    auto code = line.find(' ');
    if (code != std::string_view::npos && code + 1 < line.size() && line[code + 1] != '1')
      ++*static_cast<long*>(user);
  }
  return size * count;
}

}  // namespace

std::string HttpError::text() const {
  const char* what = "";
  switch (kind) {
    case HttpErrorKind::Builder:
      what = "builder error";
      break;
    case HttpErrorKind::Request:
      what = "error sending request";
      break;
    case HttpErrorKind::Redirect:
      what = "error following redirect";
      break;
    case HttpErrorKind::Body:
      what = "request or response body error";
      break;
    case HttpErrorKind::Decode:
      what = "error decoding response body";
      break;
  }
  std::string out = what;
  if (!url.empty()) out += " for url (" + url + ")";
  return out;
}

struct HttpClient::Impl {
  CURL* easy = nullptr;
  std::string_view roots;
};

HttpClient::~HttpClient() {
  if (impl_ && impl_->easy) curl_easy_cleanup(impl_->easy);
}

std::shared_ptr<HttpClient> make_http_client(std::string_view root_certificates_pem) {
  global_init();
  std::shared_ptr<HttpClient> client(new HttpClient());
  client->impl_ = std::make_unique<HttpClient::Impl>();
  client->impl_->easy = curl_easy_init();
  if (!client->impl_->easy) {
    std::fputs("http client\n", stderr);
    std::abort();
  }
  client->impl_->roots = root_certificates_pem;
  return client;
}

HttpOutcome HttpClient::perform(const HttpRequest& request) {
  // curl sends header lines as given: a control character (a line break above all) in a value, such
  // as a token, would split the header block. No such request is built.
  for (const auto& line : request.headers) {
    for (unsigned char c : line) {
      if ((c < 0x20 && c != '\t') || c == 0x7f)
        return HttpOutcome{std::nullopt, HttpError{HttpErrorKind::Builder, {}}};
    }
  }
  CURL* h = impl_->easy;
  // Reset per request; the easy handle keeps its connection cache across resets.
  curl_easy_reset(h);

  std::string body;
  long responses = 0;
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The web API is spoken to in HTTP/1.1; curl would otherwise offer h2 through ALPN.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Trust only the built-in table: no bundle file, no directory of the system store.
  curl_blob blob{const_cast<char*>(impl_->roots.data()), impl_->roots.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &responses);
  // A proxy's answer to CONNECT is no response of the web API.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  curl_slist* headers = nullptr;
  // curl would otherwise hold a larger body back for "100 Continue".
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Accept: */*");
  for (const auto& line : request.headers) headers = curl_slist_append(headers, line.c_str());
  if (request.json_body) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.json_body->data());
  }
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (!request.json_body) curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);

  HttpOutcome out;
  if (rc == CURLE_OK) {
    out.response = HttpResponse{status, std::move(body)};
    return out;
  }
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      out.error = HttpError{HttpErrorKind::Builder, request.url};
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      out.error = HttpError{HttpErrorKind::Redirect, request.url};
      break;
    default: {
      long redirects = 0;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
      if (responses > redirects && status != 0) {
        // The head arrived and the body did not: the status is known, the body is not.
        out.response = HttpResponse{status, {}};
        out.error = HttpError{HttpErrorKind::Body, {}};
      } else {
        // Named by the hop that failed, which after a redirect is not the URL asked for.
        const char* hop = nullptr;
        curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &hop);
        out.error = HttpError{HttpErrorKind::Request, hop ? hop : request.url};
      }
    }
  }
  return out;
}

namespace {

void finish_transfer() {
  std::lock_guard lock(transfers().mutex);
  if (--transfers().running == 0) transfers().idle.notify_all();
}

struct PerformOnThread {
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<HttpClient> client, HttpRequest request) const {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    {
      std::lock_guard lock(transfers().mutex);
      ++transfers().running;
    }
    auto run = [client = std::move(client), request = std::move(request), handler = std::move(handler),
                work = std::move(work)]() mutable {
      HttpOutcome outcome = client->perform(request);
      client.reset();
      auto ex = work.get_executor();
      asio::post(ex, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
        std::move(handler)(std::move(outcome));
      });
      work.reset();
    };
    try {
      std::thread([run = std::move(run)]() mutable {
        {
          auto transfer = std::move(run);
          transfer();
        }
        // Counted only once everything the transfer held has been let go.
        finish_transfer();
      }).detach();
    } catch (...) {
      finish_transfer();
      throw;
    }
  }
};

template <class Token>
auto async_perform(std::shared_ptr<HttpClient> client, HttpRequest request, Token&& token) {
  return asio::async_initiate<Token, void(HttpOutcome)>(PerformOnThread{}, token, std::move(client),
                                                        std::move(request));
}

}  // namespace

asio::awaitable<HttpOutcome> HttpClient::send(std::shared_ptr<HttpClient> client, HttpRequest request) {
  HttpOutcome outcome = co_await async_perform(std::move(client), std::move(request), asio::use_awaitable);
  co_return outcome;
}

void wait_for_transfers() {
  std::unique_lock lock(transfers().mutex);
  transfers().idle.wait(lock, [] { return transfers().running == 0; });
}

std::string status_text(long status) {
  const char* reason = nullptr;
  switch (status) {
    case 100:
      reason = "Continue";
      break;
    case 101:
      reason = "Switching Protocols";
      break;
    case 102:
      reason = "Processing";
      break;
    case 103:
      reason = "Early Hints";
      break;
    case 200:
      reason = "OK";
      break;
    case 201:
      reason = "Created";
      break;
    case 202:
      reason = "Accepted";
      break;
    case 203:
      reason = "Non-Authoritative Information";
      break;
    case 204:
      reason = "No Content";
      break;
    case 205:
      reason = "Reset Content";
      break;
    case 206:
      reason = "Partial Content";
      break;
    case 207:
      reason = "Multi-Status";
      break;
    case 208:
      reason = "Already Reported";
      break;
    case 226:
      reason = "IM Used";
      break;
    case 300:
      reason = "Multiple Choices";
      break;
    case 301:
      reason = "Moved Permanently";
      break;
    case 302:
      reason = "Found";
      break;
    case 303:
      reason = "See Other";
      break;
    case 304:
      reason = "Not Modified";
      break;
    case 305:
      reason = "Use Proxy";
      break;
    case 307:
      reason = "Temporary Redirect";
      break;
    case 308:
      reason = "Permanent Redirect";
      break;
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 402:
      reason = "Payment Required";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 405:
      reason = "Method Not Allowed";
      break;
    case 406:
      reason = "Not Acceptable";
      break;
    case 407:
      reason = "Proxy Authentication Required";
      break;
    case 408:
      reason = "Request Timeout";
      break;
    case 409:
      reason = "Conflict";
      break;
    case 410:
      reason = "Gone";
      break;
    case 411:
      reason = "Length Required";
      break;
    case 412:
      reason = "Precondition Failed";
      break;
    case 413:
      reason = "Payload Too Large";
      break;
    case 414:
      reason = "URI Too Long";
      break;
    case 415:
      reason = "Unsupported Media Type";
      break;
    case 416:
      reason = "Range Not Satisfiable";
      break;
    case 417:
      reason = "Expectation Failed";
      break;
    case 418:
      reason = "I'm a teapot";
      break;
    case 421:
      reason = "Misdirected Request";
      break;
    case 422:
      reason = "Unprocessable Entity";
      break;
    case 423:
      reason = "Locked";
      break;
    case 424:
      reason = "Failed Dependency";
      break;
    case 425:
      reason = "Too Early";
      break;
    case 426:
      reason = "Upgrade Required";
      break;
    case 428:
      reason = "Precondition Required";
      break;
    case 429:
      reason = "Too Many Requests";
      break;
    case 431:
      reason = "Request Header Fields Too Large";
      break;
    case 451:
      reason = "Unavailable For Legal Reasons";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 501:
      reason = "Not Implemented";
      break;
    case 502:
      reason = "Bad Gateway";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    case 504:
      reason = "Gateway Timeout";
      break;
    case 505:
      reason = "HTTP Version Not Supported";
      break;
    case 506:
      reason = "Variant Also Negotiates";
      break;
    case 507:
      reason = "Insufficient Storage";
      break;
    case 508:
      reason = "Loop Detected";
      break;
    case 510:
      reason = "Not Extended";
      break;
    case 511:
      reason = "Network Authentication Required";
      break;
    default:
      reason = "<unknown status code>";
  }
  return std::to_string(status) + " " + reason;
}

std::string percent_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
    }
  }
  return out;
}

}  // namespace quellmar::desktop

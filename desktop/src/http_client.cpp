#include "http_client.h"

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>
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
constexpr size_t MAX_SKIPPED_BYTES = 64u << 10;
constexpr auto DRAIN_GRACE = std::chrono::seconds(1);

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

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool body_read(ReadBody read, long status) {
  switch (read) {
    case ReadBody::Always:
      return true;
    case ReadBody::OnSuccess:
      return status >= 200 && status <= 299;
    case ReadBody::Never:
      return false;
  }
  return true;
}

// One request on the wire: what curl's callbacks learn while it performs it.
struct Hop {
  CURL* easy = nullptr;
  std::string url;
  ReadBody read_body = ReadBody::Always;
  std::string location;  // of the response being received
  std::string body;
  long status = 0;
  bool head_done = false;                    // the header block of a final (not 1xx) response has ended
  bool keep_body = false;                    // decided when the head ends
  std::string redirect_to;                   // set when the head ends, for a redirect that is followed
  size_t skipped = 0;                        // bytes of a body that is not read
  std::function<void(long)> answer_at_head;  // settles the request with a status and no body
  bool answered_at_head = false;
  std::chrono::steady_clock::time_point drain_until;
  int sends = 0;
  bool sent_again = false;
};

// `reference` resolved against `base`, or nothing when it is no URL.
std::optional<std::string> resolve(const std::string& base, const std::string& reference) {
  CURLU* u = curl_url();
  std::optional<std::string> out;
  char* joined = nullptr;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, reference.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &joined, 0) == CURLUE_OK)
    out = joined;
  curl_free(joined);
  curl_url_cleanup(u);
  return out;
}

// Whether the header line starts with `name` ("location:"), in any letter case.
bool is_header(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::string_view line(data, size * count);
  if (hop->head_done) return size * count;  // trailers
  if (line.substr(0, 5) == "HTTP/") {
    hop->location.clear();
  } else if (is_header(line, "location:")) {
    hop->location = trimmed(line.substr(9));
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return size * count;  // an interim response; the real one follows
    hop->head_done = true;
    hop->status = status;
    if (is_followed_redirect(status) && !hop->location.empty()) {
      if (auto target = resolve(hop->url, hop->location)) hop->redirect_to = *target;
    }
    hop->keep_body = hop->redirect_to.empty() && body_read(hop->read_body, status);
    if (!hop->keep_body && hop->redirect_to.empty()) {
      hop->answered_at_head = true;
      hop->drain_until = std::chrono::steady_clock::now() + DRAIN_GRACE;
      hop->answer_at_head(status);
    }
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t n = size * count;
  if (!hop->keep_body) {
    hop->skipped += n;
    return n;
  }
  if (hop->body.size() + n > MAX_BODY_BYTES) return 0;  // fails the transfer: a body error
  hop->body.append(data, n);
  return n;
}

// Called after every read. A response whose body is not read ends its transfer with its head, unless
// the whole body came along. One that settled the request (not a redirect) is answered at its head;
// the rest of its body is then still taken in for a moment, so that a short reply whose body trails
// its head leaves the connection fit for the next request.
int on_progress(void* user, curl_off_t down_total, curl_off_t down_now, curl_off_t, curl_off_t) {
  auto* hop = static_cast<Hop*>(user);
  if (!hop->head_done || hop->keep_body) return 0;
  if (down_total > 0 && down_now >= down_total) return 0;
  if (!hop->answered_at_head) return 1;
  return hop->skipped <= MAX_SKIPPED_BYTES && std::chrono::steady_clock::now() < hop->drain_until ? 0 : 1;
}

// curl sends a request once more on a fresh connection when a reused one dies before any answer. The
// server may have acted on the first (an ensured server, a heartbeat), so the second is never sent.
int on_before_send(void* user, char*, char*, int, int) {
  auto* hop = static_cast<Hop*>(user);
  if (++hop->sends == 1) return CURL_PREREQFUNC_OK;
  hop->sent_again = true;
  return CURL_PREREQFUNC_ABORT;
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  std::optional<Origin> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
      out = Origin{scheme, host, port};
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

bool is_authorization(const std::string& line) { return is_header(line, "authorization:"); }

// One request of a redirect chain, on the client's handle and so on its connections.
CURLcode perform_hop(CURL* h, std::string_view roots, const HttpRequest& request, Hop& hop) {
  // Reset per request; the easy handle keeps its connection cache across resets.
  curl_easy_reset(h);
  hop.easy = h;
  hop.url = request.url;
  hop.read_body = request.read_body;

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The web API is spoken to in HTTP/1.1; curl would otherwise offer h2 through ALPN.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Trust only the built-in table: no bundle file, no directory of the system store.
  curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_before_send);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &hop);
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
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  return rc;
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
  // Held for a whole transfer, which can outlast its answer while a trailing body is taken in.
  std::mutex busy;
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
  HttpOutcome result;
  perform(request, [&](HttpOutcome outcome) { result = std::move(outcome); });
  return result;
}

void HttpClient::perform(const HttpRequest& request, const std::function<void(HttpOutcome)>& settled) {
  std::lock_guard busy(impl_->busy);
  // curl sends header lines as given: a control character (a line break above all) in a value, such
  // as a token, would split the header block. No such request is built.
  for (const auto& line : request.headers) {
    for (unsigned char c : line) {
      if ((c < 0x20 && c != '\t') || c == 0x7f)
        return settled(HttpOutcome{std::nullopt, HttpError{HttpErrorKind::Builder, {}}});
    }
  }
  HttpRequest hop_request = request;
  for (long redirects = 0;; ++redirects) {
    Hop hop;
    hop.answer_at_head = [&](long status) { settled(HttpOutcome{HttpResponse{status, {}}, std::nullopt}); };
    CURLcode rc = perform_hop(impl_->easy, impl_->roots, hop_request, hop);
    if (hop.answered_at_head) return;
    const std::string& url = hop_request.url;
    HttpOutcome out;
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
      out.error = HttpError{HttpErrorKind::Builder, url};
      return settled(std::move(out));
    }
    bool answered = rc == CURLE_OK ||
                    (rc == CURLE_ABORTED_BY_CALLBACK && hop.head_done && !hop.keep_body && !hop.sent_again);
    if (!answered) {
      if (hop.head_done && !hop.sent_again) {
        // The head arrived and the body did not: the status is known, the body is not.
        out.response = HttpResponse{hop.status, {}};
        out.error = HttpError{HttpErrorKind::Body, {}};
      } else {
        // Named by the hop that failed, which after a redirect is not the URL asked for.
        out.error = HttpError{HttpErrorKind::Request, url};
      }
      return settled(std::move(out));
    }
    if (hop.redirect_to.empty()) {
      out.response = HttpResponse{hop.status, std::move(hop.body)};
      return settled(std::move(out));
    }
    auto from = origin_of(url), to = origin_of(hop.redirect_to);
    // Whatever went over TLS (a password, a token) never follows a redirect into the clear.
    bool downgrade = !from || !to || (from->scheme == "https" && to->scheme == "http");
    if (redirects == MAX_REDIRECTS || downgrade) {
      out.error = HttpError{HttpErrorKind::Redirect, url};
      return settled(std::move(out));
    }
    // The token is the web API's: it goes to that origin only.
    if (*from != *to) std::erase_if(hop_request.headers, is_authorization);
    // 301 and 302 turn a POST into a GET, 303 anything but a GET; the body goes with the method.
    bool to_get = hop.status == 303
                      ? hop_request.method != "GET"
                      : (hop.status == 301 || hop.status == 302) && hop_request.method == "POST";
    if (to_get) {
      hop_request.method = "GET";
      hop_request.json_body.reset();
    }
    hop_request.url = hop.redirect_to;
  }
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
      client->perform(request, [&](HttpOutcome outcome) {
        auto ex = work.get_executor();
        asio::post(ex, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
          std::move(handler)(std::move(outcome));
        });
        work.reset();
      });
      client.reset();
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

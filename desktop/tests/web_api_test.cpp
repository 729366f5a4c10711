// The web API client, login and regions against the local HTTPS fixture.
#include <sys/resource.h>

#include <chrono>
#include <future>

#include "http_client.h"
#include "support.h"

namespace quellmar::desktop {
namespace {

using nlohmann::json;
using test::CommandTest;

// Each case shows the rule percent_encode follows. Letters, digits, '-', '_', '.' and '~' pass
// through unchanged. Every other byte becomes %XX with uppercase hex, one escape per byte. So the
// two UTF-8 bytes of "ü" give %C3%BC, and the embedded NUL and 0xFF bytes give %00%FF. Empty input
// gives empty output.
TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"eu-west_1.a~Z9", "eu-west_1.a~Z9"},
      {"a/b", "a%2Fb"},
      {"a?b#c", "a%3Fb%23c"},
      {"a b", "a%20b"},
      {"100%", "100%25"},
      {"Zürich", "Z%C3%BCrich"},
      {"+&=", "%2B%26%3D"},
      {"", ""},
      {std::string("\x00\xff", 2), "%00%FF"},
  };
  // Streaming c.in names the failing case in the report.
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

// The result is the numeric code, a space, then the standard reason phrase. Codes with no standard
// phrase, such as 199 and 599, get "<unknown status code>" in place of a phrase.
TEST(StatusText, CodeAndStandardPhrase) {
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(300), "300 Multiple Choices");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(status_text(199), "199 <unknown status code>");
}

// A value comes back only when the root is an object, the key matches exactly ("Token" does not
// match "token"), and the member is a JSON string. An empty string still counts as present and is
// distinct from nullopt.
TEST(StringMember, OnlyAJsonStringInAnObjectCounts) {
  EXPECT_EQ(string_member(json::parse(R"({"token":"t"})"), "token"), "t");
  EXPECT_EQ(string_member(json::parse(R"({"token":""})"), "token"), "");
  for (const char* text :
       {R"({"token":5})", R"({"token":null})", R"({"token":true})", R"({"token":["t"]})",
        R"({"token":{"t":1}})", R"({"Token":"t"})", R"({})", R"(["token"])", R"("token")"}) {
    EXPECT_EQ(string_member(json::parse(text), "token"), std::nullopt) << text;
  }
}

using LoginTest = CommandTest;

// The status is judged before the body. Any 2xx (200, 201, 299) goes on to decoding. Any other
// status fails as "login failed: " plus status_text, even when the body holds a valid token or is
// not JSON. For a 2xx, a body that is not JSON is a decode error, JSON without a string token is
// "no token", and extra members are ignored.
TEST_F(LoginTest, StatusDecidesThenTokenMustBeAString) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success
  } cases[] = {
      {200, R"({"token":"abc"})", ""},
      {299, R"({"token":"abc"})", ""},
      {201, R"({"token":"abc","extra":1})", ""},
      {200, R"({"token":5})", "no token"},
      {200, R"({"token":null})", "no token"},
      {200, R"({})", "no token"},
      {200, R"(["abc"])", "no token"},
      {200, R"("abc")", "no token"},
      {200, "<html>oops</html>", "error decoding response body"},
      {200, "", "error decoding response body"},
      {401, R"({"token":"abc"})", "login failed: 401 Unauthorized"},
      {401, "<html>", "login failed: 401 Unauthorized"},
      {300, R"({"token":"abc"})", "login failed: 300 Multiple Choices"},
      {503, "", "login failed: 503 Service Unavailable"},
      {599, R"({"token":"abc"})", "login failed: 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    // script replaces the route's replies with this one-element list, so each iteration sees only
    // its own reply.
    api->script({{"POST /api/auth/login", {{{"status", c.status}, {"body", c.body}}}}});
    CommandResult r = run([&] { return login(*app_, "a@b.example", "pw"); });
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << c.status << " " << c.body << ": " << r.error;
      // On success the command returns a null value, and the token lands in app_->login_token
      // instead.
      EXPECT_EQ(r.value, nullptr);
      EXPECT_EQ(app_->login_token, "abc");
    } else {
      EXPECT_FALSE(r.ok) << c.status << " " << c.body;
      EXPECT_EQ(r.error, c.error) << c.status << " " << c.body;
    }
  }
}

// The email keeps its surrounding spaces and the empty password is still sent, so fields are
// neither trimmed nor dropped. The body is compared byte for byte, so member order and the lack of
// whitespace are part of what is checked.
TEST_F(LoginTest, SendsTheFieldsUntouchedInACompactBody) {
  api->script({{"POST /api/auth/login", {{{"body", R"({"token":"t1"})"}}}}});
  CommandResult r = run([&] { return login(*app_, " a@b.example ", ""); });
  ASSERT_TRUE(r.ok) << r.error;
  auto sent = api->requests("POST", "/api/auth/login");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/api/auth/login");
  EXPECT_EQ(sent[0].body, R"({"email":" a@b.example ","password":""})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("Accept"), "*/*");
  // A fresh App has no token, so login carries no Authorization. The absent Expect header means
  // the body goes out without a 100-continue pause.
  EXPECT_EQ(sent[0].header("User-Agent"), "<absent>");
  EXPECT_EQ(sent[0].header("Authorization"), "<absent>");
  EXPECT_EQ(sent[0].header("Expect"), "<absent>");
  // The TLS handshake settled on HTTP/1.1.
  EXPECT_EQ(sent[0].alpn, "http/1.1");
}

// The two login replies are consumed in order: the first stores "first", and the second has a
// numeric token and fails. The later regions request still carries "Bearer first", showing that a
// failed login neither clears nor overwrites the stored token.
TEST_F(LoginTest, FailedLoginKeepsTheEarlierToken) {
  api->script({{"POST /api/auth/login", {{{"body", R"({"token":"first"})"}}, {{"body", R"({"token":7})"}}}},
               {"GET /api/regions", {{{"body", "[]"}}}}});
  ASSERT_TRUE(run([&] { return login(*app_, "u", "p"); }).ok);
  EXPECT_EQ(run([&] { return login(*app_, "u", "p"); }).error, "no token");
  CommandResult r = run([&] { return regions(*app_); });
  ASSERT_TRUE(r.ok) << r.error;
  auto sent = api->requests("GET", "/api/regions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer first");
}

TEST_F(LoginTest, RefusalIsSettledByItsHeadAlone) {
  // The body of a refused login is never read, so one that stalls (or never ends) cannot hold it up.
  api->script({{"POST /api/auth/login", {{{"status", 401}, {"body", R"({"error":"no"})"}, {"stall", 30}}}}});
  // The 10-second bound is far below the 30-second stall, so passing it shows the client did not
  // wait for the held-back body.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run([&] { return login(*app_, "u", "p"); }).error, "login failed: 401 Unauthorized");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // An endless body behind a 403 must still end in the status error, because only the head is
  // read.
  api->script({{"POST /api/auth/login", {{{"status", 403}, {"endless", true}}}}});
  EXPECT_EQ(run([&] { return login(*app_, "u", "p"); }).error, "login failed: 403 Forbidden");
}

// 5000 bytes is enough for a sizeable body. Parsing the logged body and comparing the password
// confirms that it all arrived intact with no Expect handshake.
TEST_F(LoginTest, LongBodyIsSentWithoutWaitingForContinue) {
  api->script({{"POST /api/auth/login", {{{"body", R"({"token":"t"})"}}}}});
  std::string password(5000, 'x');
  ASSERT_TRUE(run([&] { return login(*app_, "u", password); }).ok);
  auto sent = api->requests("POST", "/api/auth/login");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].body)["password"], password);
}

using RegionsTest = CommandTest;

// Without a token the command fails before connecting, so the fixture logs no request at all.
TEST_F(RegionsTest, NeedsALoginAndSendsNothingWithout) {
  EXPECT_EQ(run([&] { return regions(*app_); }).error, "not logged in");
  EXPECT_TRUE(api->requests().empty());
}

// Unlike login, regions ignores the status: a 401 or 500 still yields ok with the decoded body.
// Any JSON value is accepted, an array, an object or a bare number. The token's space goes into
// the header verbatim.
TEST_F(RegionsTest, ReturnsTheReplyAsDecodedWhateverTheStatus) {
  app_->login_token = "tok en";
  struct Case {
    int status;
    std::string body;
  } cases[] = {
      {200, R"([{"id":"de-fra","country":"Germany","city":"Frankfurt","status":"online","load":3}])"},
      {200, "[]"},
      {401, R"({"error":"expired"})"},
      {500, "42"},
  };
  for (const auto& c : cases) {
    api->script({{"GET /api/regions", {{{"status", c.status}, {"body", c.body}}}}});
    CommandResult r = run([&] { return regions(*app_); });
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, json::parse(c.body));
  }
  // Nothing resets the log between iterations, so sent[0] is the request from the first case.
  auto sent = api->requests("GET", "/api/regions");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok en");
  // The GET carries no body, and so no Content-Type.
  EXPECT_EQ(sent[0].header("Content-Type"), "<absent>");
}

// The 502 is never consulted, so a non-JSON body reports a decode failure, not a status failure.
TEST_F(RegionsTest, NonJsonBodyIsADecodeError) {
  app_->login_token = "t";
  api->script({{"GET /api/regions", {{{"status", 502}, {"body", "<html><body>Bad gateway</body></html>"}}}}});
  EXPECT_EQ(run([&] { return regions(*app_); }).error, "error decoding response body");
}

// 128 nested arrays decode and 129 do not, which pins the depth limit exactly. The second case is
// one string whose text holds over 200 '[' and an escaped quote; brackets inside a string do not
// count toward depth. The 200000-deep inputs, bare or under an object member, must fail as decode
// errors rather than crash.
TEST_F(RegionsTest, DeeplyNestedBodyIsADecodeError) {
  app_->login_token = "t";
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {nested(128), true},
      {R"(["[[[[)" + std::string(200, '[') + R"(\"{{"])", true},
      {nested(129), false},
      {nested(200000), false},
      {"{\"a\":" + nested(200000) + "}", false},
  };
  for (const auto& c : cases) {
    api->script({{"GET /api/regions", {{{"body", c.body}}}}});
    CommandResult r = run([&] { return regions(*app_); });
    EXPECT_EQ(r.ok, c.ok) << c.body.substr(0, 40) << ": " << r.error;
    if (!c.ok) {
      EXPECT_EQ(r.error, "error decoding response body");
    }
  }
}

// getrusage reports ru_maxrss in kilobytes on Linux. It is a peak that never falls, so a
// before/after difference bounds how far memory grew during the call.
long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(RegionsTest, EndlessBodyFailsWithinABound) {
  app_->login_token = "t";
  api->script({{"GET /api/regions", {{{"endless", true}}}}});
  long before = max_rss_kib();
  // A body that never ends must fail as a body error rather than be buffered until it finishes.
  EXPECT_EQ(run([&] { return regions(*app_); }).error, "request or response body error");
  // 64 * 1024 KiB is a 64 MiB ceiling on the growth.
  EXPECT_LT(max_rss_kib() - before, 64 * 1024) << "KiB grown";
}

// CR, LF, NUL and DEL in the token make request building fail with "builder error". In the first
// case this means CR LF cannot add a header line of its own.
TEST_F(RegionsTest, TokenWithControlCharactersIsNotSent) {
  api->script({{"GET /api/regions", {{{"body", "[]"}}}}});
  for (std::string token : {std::string("t\r\nX-Injected: yes"), std::string("t\n"), std::string("t\0x", 3),
                            std::string("t\x7f")}) {
    app_->login_token = token;
    EXPECT_EQ(run([&] { return regions(*app_); }).error, "builder error");
  }
  // No request appears for any of the four attempts, so the rejection happens before connecting.
  EXPECT_TRUE(api->requests().empty());
  // Tab and the non-ASCII bytes of "ü" are accepted in the header value.
  app_->login_token = "t\tü";
  EXPECT_TRUE(run([&] { return regions(*app_); }).ok);
}

// Each transport failure reports the URL of the request that failed.
TEST_F(RegionsTest, TransportFailuresNameTheUrl) {
  app_->login_token = "t";
  // Dropped connection.
  api->script({{"GET /api/regions", {{{"close", true}}}}});
  EXPECT_EQ(run([&] { return regions(*app_); }).error,
            "error sending request for url (" + api->api_base() + "/regions)");

  // Redirect loop: more than 10 redirects.
  api->script({{"GET /api/regions", {{{"status", 302}, {"headers", {{"Location", "/api/regions"}}}}}}});
  EXPECT_EQ(run([&] { return regions(*app_); }).error,
            "error following redirect for url (" + api->api_base() + "/regions)");
  // The total is 12: one request from the dropped-connection case, one original request, and ten
  // followed redirects. The eleventh redirect reply is refused rather than followed.
  EXPECT_EQ(api->requests("GET", "/api/regions").size(), 1u + 1u + 10u);

  // A redirect to where nobody listens: the hop that failed is named, its status is not a reply.
  api->script(
      {{"GET /api/regions", {{{"status", 302}, {"headers", {{"Location", "https://127.0.0.1:1/x"}}}}}},
       {"POST /api/auth/login",
        {{{"status", 307}, {"headers", {{"Location", "https://127.0.0.1:1/login"}}}}}}});
  // The error names the redirect target on port 1, not the original URL, because the failed hop is
  // what gets reported.
  EXPECT_EQ(run([&] { return regions(*app_); }).error,
            "error sending request for url (https://127.0.0.1:1/x)");
  // The same holds for the login's 307: the unreachable target is reported, not the 307 as a
  // reply.
  EXPECT_EQ(run([&] { return login(*app_, "u", "p"); }).error,
            "error sending request for url (https://127.0.0.1:1/login)");

  // A server the built-in table does not vouch for.
  test::settings().root_certificates = "";
  // With root_certificates empty, verification relies on the built-in table, which cannot hold the
  // fixture's test CA made at start. The handshake therefore fails, and this surfaces as a send
  // error.
  EXPECT_EQ(run([&] { return regions(*app_); }).error,
            "error sending request for url (" + api->api_base() + "/regions)");

  // Nobody listening.
  test::settings().api_base = "https://127.0.0.1:1/api";
  // A refused connection reports the configured base plus "/regions".
  EXPECT_EQ(run([&] { return regions(*app_); }).error,
            "error sending request for url (https://127.0.0.1:1/api/regions)");
}

// 301, 302, 303, 307 and 308 are followed. 300, 305 and 306 come back as ordinary replies with
// their own bodies. reset before each case keeps the /api/moved count to that case alone.
TEST_F(RegionsTest, RedirectsFollowedOnlyForTheRedirectStatuses) {
  app_->login_token = "t";
  struct Case {
    int status;
    bool followed;
  } cases[] = {{301, true}, {302, true},  {303, true},  {307, true},
               {308, true}, {300, false}, {305, false}, {306, false}};
  for (const auto& c : cases) {
    api->reset();
    api->script(
        {{"GET /api/regions",
          {{{"status", c.status}, {"body", R"({"at":"first"})"}, {"headers", {{"Location", "/api/moved"}}}}}},
         {"GET /api/moved", {{{"body", R"({"at":"moved"})"}}}}});
    CommandResult r = run([&] { return regions(*app_); });
    ASSERT_TRUE(r.ok) << c.status << ": " << r.error;
    EXPECT_EQ(r.value["at"], c.followed ? "moved" : "first") << c.status;
    auto moved = api->requests("GET", "/api/moved");
    ASSERT_EQ(moved.size(), c.followed ? 1u : 0u) << c.status;
    if (c.followed) {
      // A same-origin redirect keeps the Authorization header.
      EXPECT_EQ(moved[0].header("Authorization"), "Bearer t") << c.status;
    }
  }

  // A 300 is the login's answer, not a way to somewhere else.
  api->script(
      {{"POST /api/auth/login",
        {{{"status", 300}, {"body", R"({"token":"x"})"}, {"headers", {{"Location", "/api/moved"}}}}}}});
  // For login a 300 is a non-2xx failure, and its Location is never followed.
  EXPECT_EQ(run([&] { return login(*app_, "u", "p"); }).error, "login failed: 300 Multiple Choices");
  EXPECT_TRUE(api->requests("POST", "/api/moved").empty());
}

// 301, 302 and 303 turn the POST into a bodiless GET without Content-Type. 307 and 308 repeat the
// POST with the same JSON body. Each case scripts /api/auth/next only under the expected method,
// so login succeeds only when the method was chosen correctly.
TEST_F(RegionsTest, RedirectedPostKeepsItsBodyOnlyFor307And308) {
  struct Case {
    int status;
    const char* method;
  } cases[] = {{301, "GET"}, {302, "GET"}, {303, "GET"}, {307, "POST"}, {308, "POST"}};
  for (const auto& c : cases) {
    api->reset();
    api->script(
        {{"POST /api/auth/login", {{{"status", c.status}, {"headers", {{"Location", "/api/auth/next"}}}}}},
         {std::string(c.method) + " /api/auth/next", {{{"body", R"({"token":"moved"})"}}}}});
    CommandResult r = run([&] { return login(*app_, "u", "p"); });
    EXPECT_TRUE(r.ok) << c.status << ": " << r.error;
    auto next = api->requests(c.method, "/api/auth/next");
    ASSERT_EQ(next.size(), 1u) << c.status;
    bool post = std::string(c.method) == "POST";
    EXPECT_EQ(next[0].body, post ? R"({"email":"u","password":"p"})" : "") << c.status;
    EXPECT_EQ(next[0].header("Content-Type"), post ? "application/json" : "<absent>") << c.status;
  }
}

TEST_F(RegionsTest, RedirectToAnotherOriginDropsTheToken) {
  app_->login_token = "secret";
  // The fixture's certificate also names localhost: same server, another origin.
  api->script(
      {{"GET /api/regions",
        {{{"status", 302},
          {"headers", {{"Location", "https://localhost:" + std::to_string(api->port()) + "/api/moved"}}}}}},
       {"GET /api/moved", {{{"body", "[]"}}}}});
  ASSERT_TRUE(run([&] { return regions(*app_); }).ok);
  auto moved = api->requests("GET", "/api/moved");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].header("Authorization"), "<absent>");
}

// Both the 307 POST and the 301 GET toward plain HTTP fail as redirect errors naming the original
// HTTPS URL.
TEST_F(RegionsTest, RedirectFromHttpsToHttpIsRefused) {
  app_->login_token = "secret";
  const std::string plain = "http://127.0.0.1:" + std::to_string(api->http_port());
  api->script(
      {{"POST /api/auth/login", {{{"status", 307}, {"headers", {{"Location", plain + "/api/auth/login"}}}}}},
       {"GET /api/regions", {{{"status", 301}, {"headers", {{"Location", plain + "/api/regions"}}}}}}});
  EXPECT_EQ(run([&] { return login(*app_, "user@example.test", "hunter2"); }).error,
            "error following redirect for url (" + api->api_base() + "/auth/login)");
  EXPECT_EQ(run([&] { return regions(*app_); }).error,
            "error following redirect for url (" + api->api_base() + "/regions)");
  // Every logged request is https, so the plain listener received neither the login body nor the
  // token.
  for (const auto& r : api->requests()) EXPECT_EQ(r.scheme, "https") << r.method << " " << r.path;
}

TEST_F(RegionsTest, ProxyIsTakenFromTheEnvironment) {
  app_->login_token = "t";
  api->script({{"GET /api/regions", {{{"body", "[]"}}}}});
  const std::string proxy = "http://127.0.0.1:" + std::to_string(api->proxy_port());
  struct Case {
    const char* proxy_var;
    const char* no_proxy;
    bool through_proxy;
  } cases[] = {
      {"https_proxy", "", true},
      {"HTTPS_PROXY", "", true},
      {"ALL_PROXY", "", true},
      {"https_proxy", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    api->reset();
    api->script({{"GET /api/regions", {{{"body", "[]"}}}}});
    // Both spellings are cleared first, so only this case's NO_PROXY applies.
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    setenv(c.proxy_var, proxy.c_str(), 1);
    if (*c.no_proxy) setenv("NO_PROXY", c.no_proxy, 1);
    CommandResult r = run([&] { return regions(*app_); });
    unsetenv(c.proxy_var);
    // Afterwards both spellings list the loopback names, so later requests to the fixture bypass
    // any proxy variable still in the environment.
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    EXPECT_TRUE(r.ok) << c.proxy_var << ": " << r.error;
    // An empty prefix matches every CONNECT path.
    auto tunnels = api->requests("CONNECT", "");
    EXPECT_EQ(tunnels.size(), c.through_proxy ? 1u : 0u) << c.proxy_var << " no_proxy=" << c.no_proxy;
    EXPECT_EQ(api->requests("GET", "/api/regions").size(), 1u);
  }
}

TEST_F(RegionsTest, ConcurrentCallsEachComplete) {
  app_->login_token = "t";
  api->script({{"GET /api/regions", {{{"body", "[1]"}}}}});
  // Both coroutines are spawned before either result is awaited, so the two requests can be in
  // flight at once. use_future lets the test thread block on each result.
  auto a = boost::asio::co_spawn(runtime_->context(), regions(*app_), boost::asio::use_future);
  auto b = boost::asio::co_spawn(runtime_->context(), regions(*app_), boost::asio::use_future);
  EXPECT_EQ(a.get().value, json::parse("[1]"));
  EXPECT_EQ(b.get().value, json::parse("[1]"));
  // Two logged requests show the calls were neither merged nor dropped.
  EXPECT_EQ(api->requests("GET", "/api/regions").size(), 2u);
}

}  // namespace
}  // namespace quellmar::desktop

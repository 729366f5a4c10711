/*
 * Tests parse_uri over the absolute, authority and origin forms, the exact error text of each
 * rejection, and the helpers that tell the scheme and host kinds.
 */
#include "grpc/uri.h"

#include <gtest/gtest.h>

namespace quellmar::grpc {
namespace {

struct UriCase {
  std::string text;
  std::string scheme;
  std::string authority;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
};

TEST(ParseUri, AcceptedForms) {
  // The scheme keeps its letter case, the fragment is dropped but the query kept, user information
  // is left out of the authority, IPv6 brackets stay in the authority but not in the host, and an
  // empty port after the colon means no port.
  const UriCase cases[] = {
      {"http://127.0.0.1:50051", "http", "127.0.0.1:50051", "127.0.0.1", 50051, "/"},
      {"https://cp.example.net", "https", "cp.example.net", "cp.example.net", std::nullopt, "/"},
      {"HTTPS://cp.example.net:443/", "HTTPS", "cp.example.net:443", "cp.example.net", 443, "/"},
      {"http://h:1/some/path?x=1#frag", "http", "h:1", "h", 1, "/some/path?x=1"},
      {"http://h?q", "http", "h", "h", std::nullopt, "/?q"},
      {"http://user:pw@h:8", "http", "h:8", "h", 8, "/"},
      {"http://[::1]:50051", "http", "[::1]:50051", "::1", 50051, "/"},
      {"grpc+tls://h", "grpc+tls", "h", "h", std::nullopt, "/"},
      {"http://h:", "http", "h:", "h", std::nullopt, "/"},
      // A bare host and port parses; it has no scheme.
      {"127.0.0.1:50051", "", "127.0.0.1:50051", "127.0.0.1", 50051, "/"},
      {"localhost", "", "localhost", "localhost", std::nullopt, "/"},
      {"/only/a/path", "", "", "", std::nullopt, "/only/a/path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto uri = parse_uri(c.text);
    ASSERT_TRUE(uri.ok()) << uri.error();
    EXPECT_EQ(uri->scheme, c.scheme);
    EXPECT_EQ(uri->authority, c.authority);
    EXPECT_EQ(uri->host, c.host);
    EXPECT_EQ(uri->port, c.port);
    EXPECT_EQ(uri->path_and_query, c.path);
  }
}

TEST(ParseUri, Rejections) {
  // Checks run in a fixed order and each input reports the first one that fails: a 65-letter
  // scheme fails on length before its characters, and host:1/path is taken as the authority form,
  // which allows no path.
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty string"},
      {"http://exa mple", "invalid uri character"},
      {"http://h\n", "invalid uri character"},
      {"http://h/\xc3\xa9", "invalid uri character"},
      {"http://h/{x}", "invalid uri character"},
      {"1http://h", "invalid scheme"},
      {"ht_tp://h", "invalid scheme"},
      {"://h", "invalid scheme"},
      {std::string(65, 'a') + "://h", "scheme too long"},
      {"http://", "invalid authority"},
      {"http:///path", "invalid authority"},
      {"http://h:1:2", "invalid authority"},
      {"http://[::1", "invalid authority"},
      {"http://[zz]:1", "invalid authority"},
      {"http://h:65536", "invalid port"},
      {"http://h:12a", "invalid port"},
      {"h:99999", "invalid port"},
      {"host:1/path", "invalid format"},
      {"#", "invalid format"},
      {"http://h/" + std::string(70000, 'a'), "uri too long"},
  };
  for (const auto& [text, error] : cases) {
    // Only the first 40 characters, so the 70000-character case does not flood the trace.
    SCOPED_TRACE(text.substr(0, 40));
    auto uri = parse_uri(text);
    ASSERT_FALSE(uri.ok());
    EXPECT_EQ(uri.error(), error);
  }
}

TEST(ParseUri, SchemeAndHostKinds) {
  // The https check ignores letter case but needs exactly those five letters.
  EXPECT_TRUE(parse_uri("HtTpS://h")->scheme_is_https());
  EXPECT_FALSE(parse_uri("httpsx://h")->scheme_is_https());
  EXPECT_FALSE(parse_uri("http://h")->scheme_is_https());
  // An IPv6 literal counts as an IP once its brackets are removed.
  EXPECT_TRUE(parse_uri("https://127.0.0.1")->host_is_ip());
  EXPECT_TRUE(parse_uri("https://[::1]")->host_is_ip());
  EXPECT_FALSE(parse_uri("https://localhost")->host_is_ip());
}

}  // namespace
}  // namespace quellmar::grpc

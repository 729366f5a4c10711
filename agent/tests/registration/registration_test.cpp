// Registration against the official gRPC server (the scriptable control-plane fixture): what goes on
// the wire, what is logged, and every way it fails, as the user would see it printed.
#include "agent/registration.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>

#include "agent/identity.h"
#include "control_plane_fixture.h"
#include "rt/error.h"
#include "rt/log.h"
#include "rt/runtime.h"

namespace quellmar::agent {
namespace {

using nlohmann::json;
using testing::ControlPlaneFixture;

// A port on which nothing listens.
std::uint16_t closed_port() {
  // Binding to port 0 on loopback lets the kernel pick a free port; the socket never listens and
  // is closed, so connecting to that port is refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Decodes base64 only far enough to count bytes: each character adds 6 bits, a byte comes out
// whenever 8 have gathered, and the first '=' ends it. A 64-byte signature is 88 characters ending
// in "=="; the 86 before them give 516 bits, which is 64 bytes with 4 bits left over.
std::vector<std::uint8_t> base64_bytes(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    acc = (acc << 6) | static_cast<std::uint32_t>(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runtime's threads may log, so lines are collected under mutex_; the clock is fixed at
    // the epoch, so every line starts with 1970-01-01T00:00:00.000000Z.
    log::install_sink(
        [this](const std::string& line) {
          std::lock_guard lock(mutex_);
          lines_.push_back(line);
        },
        [] { return std::chrono::system_clock::time_point{}; });
  }
  // Replaces the sink that writes into this fixture, since lines_ goes away with it.
  void TearDown() override { log::install_sink({}); }

  AgentConfig config(std::string server) {
    AgentConfig c;
    c.server = std::move(server);
    c.join_code = "join-7";
    c.hostname = "win-client";
    return c;
  }

  Registration run(const AgentConfig& c, std::optional<grpc::TlsTrust> trust = std::nullopt) {
    // Without a trust, the overload without one is used, which checks against the built-in public
    // roots.
    if (trust) return rt_.block_on(register_node(c, std::move(*trust)));
    return rt_.block_on(register_node(c));
  }

  // The printed report of a failed registration ("" when it succeeded).
  std::string failure(const AgentConfig& c, std::optional<grpc::TlsTrust> trust = std::nullopt) {
    // The registration itself is not needed here; any exception becomes the report
    // format_error_report prints for the user.
    try {
      auto reg = run(c, std::move(trust));
    } catch (...) {
      return format_error_report(std::current_exception());
    }
    return "";
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  rt::Runtime rt_{2};
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The fixture's default script answers Begin and Complete with node-1, token-1 and the region and
// edge seen in the log line.
TEST_F(RegistrationTest, RegistersOverTwoConnections) {
  ControlPlaneFixture cp;
  auto reg = run(config(cp.url()));

  auto begins = cp.requests("Begin");
  auto completes = cp.requests("Complete");
  ASSERT_EQ(begins.size(), 1u);
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(begins[0]["request"],
            (json{{"join_code", "join-7"}, {"node_key", reg.identity.node_key}, {"agent_version", "0.1.0"}}));
  auto& complete = completes[0]["request"];
  EXPECT_EQ(complete["join_code"], "join-7");
  EXPECT_EQ(complete["node_key"], reg.identity.node_key);
  EXPECT_EQ(complete["wg_public_key"], reg.identity.wg_public_key);
  EXPECT_EQ(complete["hostname"], "win-client");
  EXPECT_EQ(complete["os"], "windows");
  // The signature is checked only for length here; the fixture itself checks it against node_key
  // and records signature_valid.
  EXPECT_EQ(base64_bytes(complete["signature"].get<std::string>()).size(), 64u);
  EXPECT_EQ(completes[0]["signature_valid"], true);
  // wire_fields lists the field numbers present on the wire; all six of Complete's fields are set.
  EXPECT_EQ(completes[0]["wire_fields"], (json{1, 2, 3, 4, 5, 6}));

  EXPECT_EQ(reg.response.node_id, "node-1");
  EXPECT_EQ(reg.response.auth_token, "token-1");
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"1970-01-01T00:00:00.000000Z  INFO quellmar_agent::agent: registered "
                                      "node_id=node-1 mesh_ip=100.64.0.2 home_region=eu-west "
                                      "edge=edge.example.net:443\n"}));

  // Both calls on the first connection; the second connection is open and carries nothing yet.
  EXPECT_EQ(begins[0]["connection"], completes[0]["connection"]);
  // Two connections were made: the registration channel and a separate one kept for the stream.
  EXPECT_EQ(cp.connections(), 2);
  ASSERT_TRUE(reg.registration_channel && reg.stream_channel);
  EXPECT_NE(reg.registration_channel, reg.stream_channel);
  EXPECT_TRUE(reg.registration_channel->is_open());
  EXPECT_TRUE(reg.stream_channel->is_open());
  EXPECT_TRUE(reg.registration_client.has_value());
}

// An empty Begin response and a Complete response without a home region or edge still register,
// and the log shows those two values empty.
TEST_F(RegistrationTest, EmptyJoinCodeAndEmptyAnswersGoOn) {
  ControlPlaneFixture cp(json{{"begin", {{"response", json::object()}}},
                              {"complete", {{"response", {{"node_id", "n-9"}, {"mesh_ip", "100.64.0.9"}}}}}});
  auto c = config(cp.url());
  c.join_code.clear();
  auto reg = run(c);
  ASSERT_EQ(cp.requests("Begin").size(), 1u);
  // proto3 leaves an empty string off the wire, so field 1, which the first test shows is the join
  // code, is missing from both requests.
  EXPECT_EQ(cp.requests("Begin")[0]["wire_fields"], (json{2, 3}));
  EXPECT_EQ(cp.requests("Complete")[0]["wire_fields"], (json{2, 3, 4, 5, 6}));
  // The empty nonce is signed like any other.
  EXPECT_EQ(base64_bytes(cp.requests("Complete")[0]["request"]["signature"].get<std::string>()).size(), 64u);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"1970-01-01T00:00:00.000000Z  INFO quellmar_agent::agent: registered "
                                      "node_id=n-9 mesh_ip=100.64.0.9 home_region= edge=\n"}));
}

TEST_F(RegistrationTest, CallFailuresAreTheStatusUnchanged) {
  // report is the expected text up to the metadata, with_headers says whether a content-type
  // header must appear in it, and connections is how many connections the fixture must have seen.
  struct Case {
    const char* name;
    json script;
    std::string report;
    bool with_headers;
    int connections;
  };
  // 4194305 is one byte over the 4194304-byte (4 MiB) limit named in the message.
  const Case cases[] = {
      {"Complete denied",
       {{"complete", {{"status", {{"code", 7}, {"message", "join code expired"}}}}}},
       "Error: status: PermissionDenied, message: \"join code expired\", details: []",
       true,
       1},
      {"Begin answered without a message",
       {{"begin", {{"empty", true}}}},
       "Error: status: Internal, message: \"Missing response message.\", details: []",
       true,
       1},
      {"Begin over 4 MiB",
       {{"begin", {{"raw_size", 4194305}}}},
       "Error: status: OutOfRange, message: \"Error, decoded message length too large: found 4194305 bytes, "
       "the "
       "limit is: 4194304 bytes\", details: []",
       true,
       1},
      {"Complete undecodable",
       {{"complete", {{"raw", "0a02c328"}}}},
       "Error: status: Internal, message: \"failed to decode Protobuf message: CompleteResponse.node_id: "
       "invalid "
       "string value: data is not UTF-8 encoded\", details: []",
       false,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControlPlaneFixture cp(c.script);
    auto report = failure(config(cp.url()));
    // The response headers follow in the metadata as the server sent them.
    auto cut = report.find(", metadata: {");
    ASSERT_NE(cut, std::string::npos) << report;
    EXPECT_EQ(report.substr(0, cut), c.report);
    EXPECT_EQ(report.find("\"content-type\": \"application/grpc\"") != std::string::npos, c.with_headers)
        << report;
    // One connection in each case: the failure comes before the second, stream connection is made.
    EXPECT_EQ(cp.connections(), c.connections);
    // A failed registration logs nothing.
    EXPECT_TRUE(lines().empty());
  }
}

TEST_F(RegistrationTest, ConnectFailuresAreTransportErrors) {
  ControlPlaneFixture cp(json::object(), true);
  auto port = std::to_string(cp.port());
  // Each of these fails before any connection reaches the fixture; "HTTPS" and "Https" give the
  // same error as each other, even though a trust is passed.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Error: invalid URI\n\nCaused by:\n    empty string\n"},
      {"http://exa mple:1", "Error: invalid URI\n\nCaused by:\n    invalid uri character\n"},
      {"127.0.0.1:" + port, "Error: transport error\n\nCaused by:\n    invalid URL, scheme is missing\n"},
      {"HTTPS://127.0.0.1:" + port,
       "Error: transport error\n\nCaused by:\n    Connecting to HTTPS without TLS enabled\n"},
      {"Https://127.0.0.1:" + port,
       "Error: transport error\n\nCaused by:\n    Connecting to HTTPS without TLS enabled\n"},
      {"http://127.0.0.1:" + std::to_string(closed_port()),
       "Error: transport error\n\nCaused by:\n    0: tcp connect error\n    1: Connection refused\n"},
      {cp.noalpn_url(), "Error: transport error\n\nCaused by:\n    HTTP/2 was not negotiated.\n"},
  };
  for (const auto& [server, report] : cases) {
    SCOPED_TRACE(server);
    EXPECT_EQ(failure(config(server), grpc::TlsTrust(cp.ca_pem())), report);
  }
  EXPECT_EQ(cp.connections(), 0);
  EXPECT_TRUE(cp.requests("Begin").empty());
}

TEST_F(RegistrationTest, TlsByTheTestCaAndRefusedOtherwise) {
  ControlPlaneFixture cp(json::object(), true);
  // Both names are in the server's certificate, so TLS succeeds with the test CA for each.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto reg = run(config(cp.tls_url(host)), grpc::TlsTrust(cp.ca_pem()));
    EXPECT_EQ(reg.response.node_id, "node-1") << host;
  }
  EXPECT_EQ(cp.requests("Complete").size(), 2u);
  EXPECT_EQ(cp.requests("Complete")[0]["signature_valid"], true);

  const std::string untrusted =
      "Error: transport error\n\nCaused by:\n    0: tls handshake error\n    1: invalid peer certificate: "
      "unable to "
      "get local issuer certificate\n";
  // The public roots and a different CA both fail with the same unknown-issuer text.
  EXPECT_EQ(failure(config(cp.tls_url())), untrusted);  // the built-in public roots
  EXPECT_EQ(failure(config(cp.tls_url()), grpc::TlsTrust(cp.other_ca_pem())), untrusted);
  // The certificate names 127.0.0.1 and localhost only.
  EXPECT_EQ(
      failure(config(cp.tls_other_host_url()), grpc::TlsTrust(cp.ca_pem())),
      "Error: transport error\n\nCaused by:\n    0: tls handshake error\n    1: invalid peer certificate: IP "
      "address mismatch\n");
}

TEST_F(RegistrationTest, PathsAndLongerSchemesDialTheSameServer) {
  ControlPlaneFixture cp;
  auto port = std::to_string(cp.port());
  // A path is dropped.
  auto reg = run(config("http://127.0.0.1:" + port + "/some/prefix?x=1"));
  EXPECT_EQ(reg.response.node_id, "node-1");
  // Baseline for the loop below, where each refused attempt must add exactly one connection.
  int connections = cp.connections();
  // A scheme that only begins with "https", or any other scheme, is dialled in the clear and named
  // in the request; this server serves only http and https and refuses the call with a status.
  for (std::string server : {"httpsx://127.0.0.1:" + port, "grpc://localhost:" + port}) {
    auto report = failure(config(server));
    EXPECT_TRUE(report.starts_with("Error: status: ")) << server << ": " << report;
    EXPECT_EQ(cp.connections(), ++connections) << server;
  }
  // The refused calls record no Begin, so only the first registration's remains.
  EXPECT_EQ(cp.requests("Begin").size(), 1u);
}

}  // namespace
}  // namespace quellmar::agent

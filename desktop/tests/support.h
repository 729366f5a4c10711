// Test support: the local HTTPS web API fixture (a Python process with a test CA made at start) and
// the test binaries' own desktop_settings(), which points the commands at it.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "rt/runtime.h"
#include "settings.h"

namespace quellmar::desktop::test {

// The settings the commands read in a test binary; tests change them before a command runs.
DesktopSettings& settings();

struct LoggedRequest {
  std::string method;
  std::string path;  // as sent, query included
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string alpn;    // the protocol the TLS handshake settled on, "" when none
  std::string scheme;  // "https", or "http" on the plain listener
  int conn = 0;        // the client's port: one value per connection
  double time = 0;     // seconds on the fixture's monotonic clock

  // The value of the first header named `name` (any letter case), or "<absent>".
  std::string header(const std::string& name) const;
};

class WebApiFixture {
 public:
  // Starts the fixture and waits until it listens; throws on failure.
  WebApiFixture();
  ~WebApiFixture();
  WebApiFixture(const WebApiFixture&) = delete;
  WebApiFixture& operator=(const WebApiFixture&) = delete;

  int port() const { return port_; }
  int proxy_port() const { return proxy_port_; }
  // Serves the same routes over plain HTTP.
  int http_port() const { return http_port_; }
  const std::string& ca_pem() const { return ca_pem_; }
  std::string api_base() const { return "https://127.0.0.1:" + std::to_string(port_) + "/api"; }

  // Replaces the replies of the given routes ("METHOD /api/path" -> list of replies).
  void script(const nlohmann::json& routes);
  void reset();
  std::vector<LoggedRequest> requests();
  std::vector<LoggedRequest> requests(const std::string& method, const std::string& path_prefix);

 private:
  nlohmann::json control(const std::string& method, const std::string& path, const std::string& body);
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  int proxy_port_ = 0;
  int http_port_ = 0;
  std::string ca_pem_;
};

// One fixture process for the whole binary, a fresh runtime and App for every test. Teardown stops the
// runtime (heartbeat loops included) before the next test can see their requests.
class CommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  template <class F>
  CommandResult run(F&& command) {
    return runtime_->block_on(std::forward<F>(command)());
  }

  static WebApiFixture* api;
  std::unique_ptr<rt::Runtime> runtime_;
  std::unique_ptr<App> app_;
};

// Polls `pred` every 5 ms until it holds or `limit` passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    struct timespec ts {
      0, 5'000'000
    };
    nanosleep(&ts, nullptr);
  }
  return pred();
}

}  // namespace quellmar::desktop::test

/*
 * Provides the test binary's desktop_settings from one mutable settings object and drives a Python
 * HTTPS web API fixture run as a child process. The constructor reads the port and CA path from
 * the fixture's first output line. Control requests script its replies and read its request log.
 * CommandTest starts one fixture per suite, then resets it and rewrites the settings before each
 * test, and builds a fresh App for each test.
 */
#include "support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "http_client.h"

// The fixture gets this environment, including the proxy changes SetUpTestSuite makes before
// starting it.
extern char** environ;

namespace quellmar::desktop {

// Code under test reads its settings through this function, so tests change behaviour by writing
// test::settings().
const DesktopSettings& desktop_settings() { return test::settings(); }

namespace test {

DesktopSettings& settings() {
  // Defaults: an API base on port 1, no CA, a 5 ms status interval, a 50 ms heartbeat interval and
  // no resource folder. CommandTest::SetUp rewrites these for each test.
  static DesktopSettings s{"https://127.0.0.1:1/api",
                           {},
                           std::chrono::milliseconds(5),
                           std::chrono::milliseconds(50),
                           [] { return std::optional<std::string>(); },
                           {}};
  return s;
}

std::string LoggedRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    // Header names are compared case-insensitively, with equal length checked first; a missing
    // header yields "<absent>", which fails any comparison against a real value.
    if (n.size() == name.size() && strncasecmp(n.c_str(), name.c_str(), n.size()) == 0) return v;
  }
  return "<absent>";
}

WebApiFixture::WebApiFixture() {
  int in_pipe[2], out_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of other children; the dup2 actions give the fixture stdin
  // and stdout without that flag.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::string script = std::string(QUELLMAR_FIXTURE_DIR) + "/webapi_fixture.py";
  const char* argv[] = {"/usr/bin/python3", script.c_str(), nullptr};
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) throw std::runtime_error("cannot start the web API fixture");
  stdin_fd_ = in_pipe[1];

  std::string line;
  char c;
  while (::read(out_pipe[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out_pipe[0]);
  std::istringstream words(line);
  std::string ready, ca_path;
  // The READY line gives the HTTPS port, the CA file path, a proxy port and a plain HTTP port, in
  // that order.
  words >> ready >> port_ >> ca_path >> proxy_port_ >> http_port_;
  if (ready != "READY") throw std::runtime_error("web API fixture did not start: " + line);
  std::ifstream ca(ca_path);
  std::ostringstream pem;
  pem << ca.rdbuf();
  ca_pem_ = pem.str();
}

WebApiFixture::~WebApiFixture() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
}

nlohmann::json WebApiFixture::control(const std::string& method, const std::string& path,
                                      const std::string& body) {
  // Each control call uses a new client that trusts the fixture CA; a missing response or any
  // status other than 200 throws.
  auto client = make_http_client(ca_pem_);
  HttpRequest r{method, "https://127.0.0.1:" + std::to_string(port_) + path, {}, std::nullopt};
  if (method == "POST") r.json_body = body;
  HttpOutcome out = client->perform(r);
  if (!out.response || out.response->status != 200)
    throw std::runtime_error("fixture control failed: " + path);
  return nlohmann::json::parse(out.response->body);
}

void WebApiFixture::script(const nlohmann::json& routes) {
  control("POST", "/__control/script", nlohmann::json{{"routes", routes}}.dump());
}

void WebApiFixture::reset() { control("POST", "/__control/reset", "{}"); }

std::vector<LoggedRequest> WebApiFixture::requests() {
  std::vector<LoggedRequest> out;
  for (const auto& r : control("GET", "/__control/requests", "")) {
    // Entries without scheme or conn default to "" and 0.
    LoggedRequest l{r["method"],           r["path"],          {},       r["body"], r["alpn"],
                    r.value("scheme", ""), r.value("conn", 0), r["time"]};
    for (const auto& h : r["headers"]) l.headers.emplace_back(h[0], h[1]);
    out.push_back(std::move(l));
  }
  return out;
}

std::vector<LoggedRequest> WebApiFixture::requests(const std::string& method,
                                                   const std::string& path_prefix) {
  std::vector<LoggedRequest> out;
  for (auto& r : requests()) {
    // The path is matched as a prefix, so requests with a query string still match.
    if (r.method == method && r.path.rfind(path_prefix, 0) == 0) out.push_back(std::move(r));
  }
  return out;
}

WebApiFixture* CommandTest::api = nullptr;

void CommandTest::SetUpTestSuite() {
  // A proxy in the environment that runs the tests must not carry the requests to the fixture.
  for (const char* name :
       {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
    unsetenv(name);
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  // One fixture serves every test of the suite; SetUp resets it per test.
  if (!api) api = new WebApiFixture();
}

void CommandTest::TearDownTestSuite() {
  delete api;
  api = nullptr;
}

void CommandTest::SetUp() {
  api->reset();
  settings().api_base = api->api_base();
  settings().root_certificates = api->ca_pem();
  settings().status_interval = std::chrono::milliseconds(5);
  settings().heartbeat_interval = std::chrono::milliseconds(50);
  settings().resource_dir = [] { return std::optional<std::string>(); };
  // A fresh runtime and App for every test, so no token, child or session carries over.
  runtime_ = std::make_unique<rt::Runtime>(2);
  app_ = std::make_unique<App>();
}

void CommandTest::TearDown() {
  // The runtime is shut down and outstanding transfers are awaited before the runtime and App are
  // released.
  runtime_->shutdown();
  wait_for_transfers();
  runtime_.reset();
  app_.reset();
}

}  // namespace test
}  // namespace quellmar::desktop

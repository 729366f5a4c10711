/*
 * Implements the page commands as coroutines that share App. Each command builds a fresh HTTP
 * client, sends requests carrying the stored bearer token and reads the replies as JSON. login
 * must store a token before regions or connect can run. connect calls ensure, polls status, spawns
 * the agent, records the child and the session, then starts a detached heartbeat. disconnect kills
 * the agent and releases the recorded session.
 */
#include "commands.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json_nesting.h"
#include "launch_contract.h"
#include "settings.h"

namespace quellmar::desktop {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The maximum number of status polls in connect; each poll that is not ready is followed by one
// status_interval pause.
constexpr int STATUS_TRIES = 40;

constexpr char NOT_LOGGED_IN[] = "not logged in";
constexpr char NO_TOKEN[] = "no token";
constexpr char NO_SESSION_ID[] = "no sessionId";
constexpr char NOT_READY[] = "exit did not become ready";
constexpr char LOGIN_FAILED[] = "login failed: ";
constexpr char SPAWN_AGENT[] = "spawn agent: ";
constexpr char UNKNOWN_PATH[] = "unknown path";

// Plain concatenation: tail must start with "/" because api_base is used as it stands.
std::string url(std::string_view tail) { return desktop_settings().api_base + std::string(tail); }

std::string region_url(const std::string& region_id, std::string_view tail) {
  // The region id is percent-encoded, so an id containing "/" or "?" stays a single path segment.
  return url("/regions/" + percent_encode(region_id) + std::string(tail));
}

HttpRequest authorised(std::string method, std::string u, const std::string& token,
                       std::optional<std::string> body = std::nullopt) {
  // The token travels only in the Authorization header; the body is optional and is passed through
  // unchanged.
  return HttpRequest{std::move(method), std::move(u), {"Authorization: Bearer " + token}, std::move(body)};
}

std::string session_body(const std::string& session_id) { return json{{"sessionId", session_id}}.dump(); }

// A reply read as JSON, or the client's failure text.
struct Decoded {
  std::optional<json> value;
  std::string error;
};

Decoded decode(const HttpOutcome& outcome) {
  // When there is no transport error, the response is assumed to be present.
  if (outcome.error) return {std::nullopt, outcome.error->text()};
  // Refused like any other undecodable body: the value would go on to the page through the bridge.
  if (shell::json_nesting_exceeds(outcome.response->body))
    return {std::nullopt, HttpError{HttpErrorKind::Decode, {}}.text()};
  // Parsing without exceptions turns malformed text into a discarded value, which the next line
  // reports as a Decode error.
  json value = json::parse(outcome.response->body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return {std::nullopt, HttpError{HttpErrorKind::Decode, {}}.text()};
  return {std::move(value), {}};
}

std::optional<std::string> copy_token(App& app) {
  // The token is copied out so that the lock is never held across a request.
  std::lock_guard lock(app.login_token_mutex);
  return app.login_token;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

std::shared_ptr<HttpClient> new_http_client() {
  return make_http_client(desktop_settings().root_certificates);
}

std::optional<std::string> string_member(const json& reply, const char* name) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find(name);
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

asio::awaitable<CommandResult> login(App& app, std::string email, std::string password) {
  auto client = new_http_client();
  json body = {{"email", std::move(email)}, {"password", std::move(password)}};
  // Requests are named locals: g++ 12 mishandles temporaries inside a co_await expression.
  // A refused login is settled by its status: its body is never read.
  HttpRequest request{"POST", url("/auth/login"), {}, body.dump(), ReadBody::OnSuccess};
  HttpOutcome outcome = co_await HttpClient::send(client, std::move(request));
  // Only a transport failure lands here; a non-2xx status is judged on the next lines without
  // decoding the body.
  if (!outcome.response) co_return CommandResult::failure(outcome.error->text());
  long status = outcome.response->status;
  // For example, a 401 reply gives "login failed: " followed by status_text(401).
  if (status < 200 || status > 299) co_return CommandResult::failure(LOGIN_FAILED + status_text(status));
  Decoded reply = decode(outcome);
  if (!reply.value) co_return CommandResult::failure(reply.error);
  auto token = string_member(*reply.value, "token");
  if (!token) co_return CommandResult::failure(NO_TOKEN);
  {
    std::lock_guard lock(app.login_token_mutex);
    // Replaces any earlier token; a reply without a string "token" member leaves the old token in
    // place.
    app.login_token = std::move(*token);
  }
  co_return CommandResult::success();
}

asio::awaitable<CommandResult> regions(App& app) {
  auto token = copy_token(app);
  if (!token) co_return CommandResult::failure(NOT_LOGGED_IN);
  auto client = new_http_client();
  HttpRequest request = authorised("GET", url("/regions"), *token);
  HttpOutcome outcome = co_await HttpClient::send(client, std::move(request));
  Decoded reply = decode(outcome);
  if (!reply.value) co_return CommandResult::failure(reply.error);
  // The decoded reply goes to the page as it is, with no check of its shape.
  co_return CommandResult::success(std::move(*reply.value));
}

asio::awaitable<CommandResult> connect(App& app, std::string region_id) {
  const DesktopSettings& settings = desktop_settings();
  auto token = copy_token(app);
  if (!token) co_return CommandResult::failure(NOT_LOGGED_IN);
  auto client = new_http_client();

  // Ensure is posted with an empty JSON object as its body; its reply must hold a string
  // sessionId.
  HttpRequest ensure = authorised("POST", region_url(region_id, "/ensure"), *token, "{}");
  HttpOutcome ensured = co_await HttpClient::send(client, std::move(ensure));
  Decoded ensure_reply = decode(ensured);
  if (!ensure_reply.value) co_return CommandResult::failure(ensure_reply.error);
  auto session_id = string_member(*ensure_reply.value, "sessionId");
  if (!session_id) co_return CommandResult::failure(NO_SESSION_ID);

  std::optional<json> details;
  // The URL is built once because the session id stays the same across every poll.
  const std::string status_url = region_url(region_id, "/status?sessionId=" + percent_encode(*session_id));
  for (int attempt = 0; attempt < STATUS_TRIES; ++attempt) {
    HttpRequest status = authorised("GET", status_url, *token);
    HttpOutcome polled = co_await HttpClient::send(client, std::move(status));
    Decoded status_reply = decode(polled);
    // Any undecodable reply stops polling at once, rather than counting as a reply that is not
    // ready.
    if (!status_reply.value) co_return CommandResult::failure(status_reply.error);
    // A missing or non-string state compares unequal to "ready", so polling goes on.
    if (string_member(*status_reply.value, "state") == "ready") {
      const json& reply = *status_reply.value;
      // A ready reply without connectInfo leaves details empty, so connect fails with NOT_READY
      // even though polling stopped early.
      if (reply.is_object() && reply.contains("connectInfo")) details = reply["connectInfo"];
      break;
    }
    co_await pause(settings.status_interval);
  }
  if (!details) co_return CommandResult::failure(NOT_READY);

  auto resources = settings.resource_dir ? settings.resource_dir() : std::nullopt;
  if (!resources) co_return CommandResult::failure(UNKNOWN_PATH);
  const std::string agent_dir = *resources + "/" + AGENT_FOLDER;
  const std::string program = agent_dir + "/" + AGENT_FILE_NAME;
  // A missing member becomes an empty string, so the variable is still set for the agent, only
  // empty.
  auto text = [&](const char* member) { return string_member(*details, member).value_or(""); };
  std::vector<std::pair<std::string, std::string>> env = {
      {ENV_SERVER, text("controlPlane")},     {ENV_RELAY_ADDR, text("relay")},
      {ENV_EXIT_NODE, text("exitMeshIp")},    {ENV_JOIN_CODE, text("joinCode")},
      {ENV_WG_BACKEND, USERSPACE_WG_KEYWORD}, {ENV_WG_PORT, LAUNCH_WG_PORT},
      {ENV_HOSTNAME, LAUNCH_HOSTNAME},        {ENV_TUN, LAUNCH_TUN},
  };
  // Spawning happens only after the session is ready, so a failed spawn leaves the ensured session
  // without an agent.
  auto child = AgentProcess::spawn(program, {LAUNCH_ARGUMENT}, agent_dir, env);
  if (!child) co_return CommandResult::failure(SPAWN_AGENT + child.error());

  {
    // An earlier agent is let go, not ended.
    std::lock_guard lock(app.agent_child_mutex);
    // Move assignment releases the earlier AgentProcess; it closes that handle without killing the
    // process.
    app.agent_child = std::move(child.value());
  }
  {
    std::lock_guard lock(app.active_session_mutex);
    // The session is recorded only after a successful spawn, so disconnect releases only sessions
    // that got an agent.
    app.active_session = ActiveSession{region_id, *session_id};
  }
  auto executor = co_await asio::this_coro::executor;
  // The heartbeat reuses this client and owns copies of the token and session id, so it does not
  // depend on App.
  asio::co_spawn(executor,
                 heartbeat_loop(std::move(client), region_id, std::move(*token), std::move(*session_id)),
                 asio::detached);
  co_return CommandResult::success();
}

asio::awaitable<void> heartbeat_loop(std::shared_ptr<HttpClient> client, std::string region_id,
                                     std::string token, std::string session_id) {
  const auto interval = desktop_settings().heartbeat_interval;
  const std::string heartbeat_url = region_url(region_id, "/heartbeat");
  for (;;) {
    // The pause comes first, so the first heartbeat is sent one interval after connect returns.
    co_await pause(interval);
    HttpRequest heartbeat = authorised("POST", heartbeat_url, token, session_body(session_id));
    // The outcome is discarded, so a failed heartbeat neither stops the loop nor reaches the page.
    heartbeat.read_body = ReadBody::Never;
    (void)co_await HttpClient::send(client, std::move(heartbeat));
  }
}

asio::awaitable<CommandResult> disconnect(App& app) {
  {
    std::lock_guard lock(app.agent_child_mutex);
    std::optional<AgentProcess> child = std::move(app.agent_child);
    // Moving out of an optional leaves it engaged with an emptied AgentProcess, so reset is needed
    // for the slot to read as empty.
    app.agent_child.reset();
    // The SIGKILL is sent under the lock, so a concurrent connect cannot store a new child between
    // taking and killing the old one.
    if (child) child->terminate();
  }
  std::optional<std::string> token;
  std::optional<ActiveSession> session;
  {
    std::lock_guard token_lock(app.login_token_mutex);
    token = app.login_token;
    // The token lock is taken before the session lock; any other code that holds both must keep
    // this order to avoid deadlock.
    std::lock_guard session_lock(app.active_session_mutex);
    session = std::move(app.active_session);
    app.active_session.reset();
  }
  // Without a token or a recorded session there is nothing to release, and disconnect still
  // succeeds.
  if (token && session) {
    auto client = new_http_client();
    HttpRequest release = authorised("POST", region_url(session->region_id, "/release"), *token,
                                     session_body(session->session_id));
    release.read_body = ReadBody::Never;
    (void)co_await HttpClient::send(client, std::move(release));
  }
  // Success is reported whether or not the release request got through.
  co_return CommandResult::success();
}

}  // namespace quellmar::desktop

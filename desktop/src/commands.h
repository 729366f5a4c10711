// The four page commands and the heartbeat loop. Each command runs as a coroutine on the shared
// runtime and ends with a JSON value or a failure text that the page shows unchanged.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app.h"
#include "http_client.h"

namespace quellmar::desktop {

struct CommandResult {
  bool ok = true;
  nlohmann::json value;  // on success
  std::string error;     // on failure

  static CommandResult success(nlohmann::json v = nullptr) { return {true, std::move(v), {}}; }
  static CommandResult failure(std::string e) { return {false, nullptr, std::move(e)}; }
};

// A client with every setting at its default, trusting the built-in roots only.
std::shared_ptr<HttpClient> new_http_client();

boost::asio::awaitable<CommandResult> login(App& app, std::string email, std::string password);
boost::asio::awaitable<CommandResult> regions(App& app);
boost::asio::awaitable<CommandResult> connect(App& app, std::string region_id);
boost::asio::awaitable<CommandResult> disconnect(App& app);

// Posts a heartbeat for the session after every pause, for as long as the program runs.
boost::asio::awaitable<void> heartbeat_loop(std::shared_ptr<HttpClient> client, std::string region_id,
                                            std::string token, std::string session_id);

// The member `name` of `reply` when the reply is an object holding it as a JSON string.
std::optional<std::string> string_member(const nlohmann::json& reply, const char* name);

}  // namespace quellmar::desktop

/*
 * Routes a bridge invocation by command name to one of the command coroutines. The coroutine runs
 * detached on the given executor and answers the page through the call's reply. Known names are
 * claimed and the call is moved away. Unknown names return false and leave the call untouched for
 * other handling.
 */
#include "dispatch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "commands.h"

namespace quellmar::desktop {

namespace asio = boost::asio;

namespace {

enum class Command { Login, Regions, Connect, Disconnect };

shell::CallResult to_call(CommandResult r) { return {r.ok, std::move(r.value), std::move(r.error)}; }

// The call is taken by value so that its reply outlives dispatch_command's frame. Every path,
// including the catch, replies exactly once.
asio::awaitable<void> run_command(shell::Invocation call, App& app, Command which) {
  try {
    CommandResult result;
    switch (which) {
      case Command::Login: {
        std::string email, password;
        // Arguments are checked in order, so a call lacking both email and password is rejected
        // naming email.
        if (auto bad = shell::string_arg(call, "email", email); !bad.ok) co_return call.reply(std::move(bad));
        if (auto bad = shell::string_arg(call, "password", password); !bad.ok)
          co_return call.reply(std::move(bad));
        result = co_await login(app, std::move(email), std::move(password));
        break;
      }
      case Command::Regions:
        result = co_await regions(app);
        break;
      case Command::Connect: {
        std::string region_id;
        if (auto bad = shell::string_arg(call, "regionId", region_id); !bad.ok)
          co_return call.reply(std::move(bad));
        result = co_await connect(app, std::move(region_id));
        break;
      }
      case Command::Disconnect:
        result = co_await disconnect(app);
        break;
    }
    // This is the only reply on the success path; an early argument rejection returns before
    // reaching it.
    call.reply(to_call(std::move(result)));
  } catch (const std::exception& e) {
    // Only resource exhaustion gets here (a thread that cannot start); the page still gets an answer.
    call.reply({false, nullptr, e.what()});
  }
}

}  // namespace

// The call is moved only once the name is known; on false it remains intact for the bridge's
// command_not_found rejection.
bool dispatch_command(shell::Invocation& call, App& app, const asio::any_io_executor& executor) {
  Command which;
  if (call.command == "login")
    which = Command::Login;
  else if (call.command == "regions")
    which = Command::Regions;
  else if (call.command == "connect")
    which = Command::Connect;
  else if (call.command == "disconnect")
    which = Command::Disconnect;
  else
    return false;
  asio::co_spawn(executor, run_command(std::move(call), app, which), asio::detached);
  return true;
}

}  // namespace quellmar::desktop

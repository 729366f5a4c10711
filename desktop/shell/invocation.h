// One call from the page through the command bridge: the command name, its JSON arguments and the
// reply, which may be given from any thread (the bridge carries it to the window's thread).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quellmar::shell {

struct CallResult {
  bool ok = true;
  nlohmann::json value;  // on success
  std::string error;     // on failure: the text the page's promise is rejected with
};

struct Invocation {
  std::string command;
  nlohmann::json args;  // the object of named arguments; anything else counts as no arguments
  std::function<void(CallResult)> reply;
};

// The call's argument `key` as text, or the bridge's own rejection naming the command and the key.
inline CallResult string_arg(const Invocation& call, const char* key, std::string& out) {
  if (call.args.is_object()) {
    auto it = call.args.find(key);
    if (it != call.args.end() && it->is_string()) {
      out = it->get<std::string>();
      return {};
    }
    if (it != call.args.end())
      return {
          false, nullptr,
          "invalid args `" + std::string(key) + "` for command `" + call.command + "`: expected a string"};
  }
  return {false, nullptr,
          "invalid args `" + std::string(key) + "` for command `" + call.command +
              "`: missing required key " + key};
}

// How the bridge rejects a call that no dispatcher handled.
inline std::string command_not_found(const std::string& name) { return "Command " + name + " not found"; }

}  // namespace quellmar::shell

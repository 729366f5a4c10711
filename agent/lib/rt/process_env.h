// What the process was started with: its arguments and its environment, as UTF-8 text.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quellmar::rt {

// The program's arguments, the program's name first. On Windows they come from the UTF-16 command
// line (`argc` and `argv` are then ignored); an argument that is not valid UTF-16 keeps U+FFFD for
// each bad unit.
std::vector<std::string> process_args(int argc, char** argv);

// The variable's value, or nothing when it is unset. On Windows a value that is not valid UTF-16
// counts as unset.
std::optional<std::string> env_var(const char* name);

}  // namespace quellmar::rt

// The process's standard output and standard error as the agent writes to them: whole texts, bytes
// unchanged (no line-ending translation), and whether a stream is a terminal, which decides colours.
#pragma once

#include <string_view>

namespace quellmar::rt {

enum class StdStream { Out, Err };

// Writes all of `text`, retrying short writes; a failing stream drops the rest. A text short enough
// for the platform's atomic write goes out in one system call, so lines from several threads never
// interleave.
void write_std(StdStream stream, std::string_view text) noexcept;

// A terminal on Linux, a console on Windows (whose escape-code processing is switched on here, so
// colours show). Files, pipes and the null device are not terminals.
bool is_terminal(StdStream stream) noexcept;

// Makes a write to a standard stream whose reader has gone fail instead of ending the process.
void survive_closed_std_streams() noexcept;

}  // namespace quellmar::rt

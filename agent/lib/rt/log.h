// The process-wide logger: one line per event on standard output,
//   <UTC RFC 3339 with 6 fractional digits>Z <LEVEL right-aligned in 5> <target>: <message>[ name=value]...
// INFO and above only. Colours exactly when standard output is a terminal. One write per line, so
// lines from several threads never interleave. Until install_console() runs, events are discarded.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quellmar::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// The most detailed level that is written; fixed.
inline constexpr Level MAX_LEVEL = Level::Info;

constexpr bool enabled(Level level) noexcept { return level >= MAX_LEVEL; }

// A named value of an event; text values are written unquoted, integers in decimal. Control
// characters of a value (below U+0020, and U+007F) are written escaped: "\n", "\r", "\t", or
// "\u{1b}" with the code in hexadecimal.
struct Field {
  std::string_view name;
  std::string value;

  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Field(std::string_view n, I v)
      : name(n), value(std::to_string(v)) {}
};

using Fields = std::initializer_list<Field>;

// Writes one event (when its level is enabled and a logger is installed).
void event(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Info, target, message, fields);
}
// Discarded at the fixed level; the calls stay so the events are documented where they happen.
inline void debug(std::string_view, std::string_view, Fields = {}) {}
inline void trace(std::string_view, std::string_view, Fields = {}) {}

// Installs the console logger on standard output; colours when it is a terminal.
void install_console();

// Formats one line, ending in a line feed.
std::string format_line(Level level, std::string_view target, std::string_view message, Fields fields,
                        bool color, std::chrono::system_clock::time_point when);

// Test hook: every enabled event goes to `sink` as a formatted line (without colour), with the time
// taken from `clock`. Passing an empty sink uninstalls.
using Sink = std::function<void(const std::string& line)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;
void install_sink(Sink sink, Clock clock = {});

}  // namespace quellmar::log

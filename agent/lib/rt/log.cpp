/*
 * Holds the process-wide logger and turns events into lines. An install builds a fresh Logger and
 * publishes it atomically under a mutex; event checks the level, copies the current pointer
 * without locking and sends format_line's text to the sink or to standard output. A replaced
 * logger stays alive while an event still holds its copy.
 */
#include "log.h"

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "console.h"
#include "rt/text.h"

namespace quellmar::log {
namespace {

// A sink, when set, takes every line instead of standard output and never gets colour; an empty
// clock means the system clock.
struct Logger {
  bool color = false;
  bool console = false;
  Sink sink;
  Clock clock;
};

// Replaced whole on install; readers take a copy of the pointer.
std::mutex install_mutex;
std::shared_ptr<const Logger> current;

std::shared_ptr<const Logger> logger() { return std::atomic_load(&current); }

// The mutex only orders installers against each other; readers rely on the atomic load alone.
void set_logger(std::shared_ptr<const Logger> l) {
  std::lock_guard lock(install_mutex);
  std::atomic_store(&current, std::move(l));
}

// Every text is five characters, with INFO and WARN padded in front, so messages line up.
constexpr std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return " INFO";
    case Level::Warn:
      return " WARN";
    case Level::Error:
      return "ERROR";
  }
  return "ERROR";
}

constexpr std::string_view level_color(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  return "";
}

constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view ITALIC = "\x1b[3m";
constexpr std::string_view RESET = "\x1b[0m";

}  // namespace

std::string format_line(Level level, std::string_view target, std::string_view message, Fields fields,
                        bool color, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Times before the epoch leave a negative remainder; the borrow below fixes it, e.g. -1 µs
  // becomes second -1 with fraction 999999.
  auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1'000'000);
  long frac = static_cast<long>(micros % 1'000'000);
  if (frac < 0) {
    frac += 1'000'000;
    secs -= 1;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);

  std::string out;
  out.reserve(96 + message.size() + fields.size() * 24);
  auto it = std::back_inserter(out);
  if (color) out += DIM;
  fmt::format_to(it, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  if (color) out += RESET;
  out += ' ';
  if (color) out += level_color(level);
  out += level_text(level);
  if (color) out += RESET;
  out += ' ';
  if (color) out += DIM;
  out += target;
  out += ':';
  if (color) out += RESET;
  out += ' ';
  out += message;
  for (const auto& f : fields) {
    out += ' ';
    if (color) out += ITALIC;
    out += f.name;
    if (color) {
      out += RESET;
      out += DIM;
    }
    out += '=';
    if (color) out += RESET;
    // Values carry text from outside (host names, node ids and addresses from the control plane,
    // error texts): a line feed in one would forge a line of its own, an escape code would reach
    // the terminal.
    append_escaping_controls(out, f.value);
  }
  out += '\n';
  return out;
}

void event(Level level, std::string_view target, std::string_view message, Fields fields) {
  // The level is checked before the logger is copied, so a disabled event costs no atomic load.
  if (!enabled(level)) return;
  auto l = logger();
  if (!l) return;
  auto now = l->clock ? l->clock() : std::chrono::system_clock::now();
  if (l->sink) {
    l->sink(format_line(level, target, message, fields, false, now));
    return;
  }
  rt::write_std(rt::StdStream::Out, format_line(level, target, message, fields, l->color, now));
}

void install_console() {
  auto l = std::make_shared<Logger>();
  l->console = true;
  // Colour is decided once, at install.
  l->color = rt::is_terminal(rt::StdStream::Out);
  set_logger(std::move(l));
}

void install_sink(Sink sink, Clock clock) {
  if (!sink) {
    // An empty sink publishes null, so every event is dropped until the next install.
    set_logger(nullptr);
    return;
  }
  auto l = std::make_shared<Logger>();
  l->sink = std::move(sink);
  l->clock = std::move(clock);
  set_logger(std::move(l));
}

}  // namespace quellmar::log

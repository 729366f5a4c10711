/*
 * Pins down the exact text of a log line from format_line: a timestamp with microseconds, the
 * level padded to five characters, the target, the message and key=value fields, optional ANSI
 * colour on the level, and escaping of control characters in values. A fixed time point is passed
 * in, so each expected line is a literal string. The last test installs a capturing sink with the
 * same clock and checks which levels reach it.
 */
#include "rt/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace quellmar::log {
namespace {

using namespace std::chrono;

system_clock::time_point fixed_time() {
  // 2026-12-16T08:33:07.000042Z
  return system_clock::time_point(seconds(1797409987)) + microseconds(42);
}

TEST(LogLine, ExactLayout) {
  struct Case {
    Level level;
    std::string want;
  } cases[] = {
      {Level::Info,
       "2026-12-16T08:33:07.000042Z  INFO quellmar_agent::agent: registered node_id=n1 mesh_ip= peers=2\n"},
      {Level::Warn,
       "2026-12-16T08:33:07.000042Z  WARN quellmar_agent::agent: registered node_id=n1 mesh_ip= peers=2\n"},
      {Level::Error,
       "2026-12-16T08:33:07.000042Z ERROR quellmar_agent::agent: registered node_id=n1 mesh_ip= peers=2\n"},
      {Level::Debug,
       "2026-12-16T08:33:07.000042Z DEBUG quellmar_agent::agent: registered node_id=n1 mesh_ip= peers=2\n"},
  };
  for (const auto& c : cases) {
    // Each level is padded to five characters, so INFO and WARN get a leading space; an empty
    // value still prints as mesh_ip=, and an integer field prints bare.
    EXPECT_EQ(format_line(c.level, "quellmar_agent::agent", "registered",
                          {{"node_id", "n1"}, {"mesh_ip", ""}, {"peers", 2}}, false, fixed_time()),
              c.want);
  }
}

TEST(LogLine, ColourOnlyWhenAsked) {
  auto plain = format_line(Level::Info, "t", "m", {{"a", "b"}}, false, fixed_time());
  auto colored = format_line(Level::Info, "t", "m", {{"a", "b"}}, true, fixed_time());
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  // Only the level is wrapped, as green code, level text and reset code, and the coloured line
  // must still end in its newline.
  EXPECT_NE(colored.find("\x1b[32m INFO\x1b[0m"), std::string::npos);
  EXPECT_EQ(colored.back(), '\n');
}

TEST(LogLine, ControlCharactersOfValuesAreEscapedOtherTextIsNot) {
  struct Case {
    std::string value, written;
  } cases[] = {
      {"beta", "beta"},
      {"caf\u00e9 \u65e5\u672c", "caf\u00e9 \u65e5\u672c"},
      {"back\\slash \"quoted\" {braces}", "back\\slash \"quoted\" {braces}"},
      {"evil\n2026-12-16T08:33:07.000042Z  INFO quellmar_agent::agent: registered node_id=forged",
       "evil\\n2026-12-16T08:33:07.000042Z  INFO quellmar_agent::agent: registered node_id=forged"},
      {"\x1b[31mred\x1b[0m\x1b]0;title\x07", "\\u{1b}[31mred\\u{1b}[0m\\u{1b}]0;title\\u{7}"},
      {"a\tb\r\n", "a\\tb\\r\\n"},
      {std::string("nul\0del\x7f\x1f", 9), "nul\\u{0}del\\u{7f}\\u{1f}"},
  };
  for (const auto& c : cases) {
    // The message keeps its two leading spaces because only field values are escaped; quotes,
    // backslashes, braces and non-ASCII UTF-8 in a value pass through unchanged.
    auto line = format_line(Level::Info, "t", "  peer", {{"host", c.value}, {"ip", "100.64.0.3"}}, false,
                            fixed_time());
    EXPECT_EQ(line, "2026-12-16T08:33:07.000042Z  INFO t:   peer host=" + c.written + " ip=100.64.0.3\n");
    auto colored = format_line(Level::Info, "t", "  peer", {{"host", c.value}}, true, fixed_time());
    // An embedded newline in a value must not split the record, so only the terminating newline
    // may remain.
    EXPECT_EQ(std::count(colored.begin(), colored.end(), '\n'), 1) << colored;
    EXPECT_NE(colored.find("\x1b[0m" + c.written + "\n"), std::string::npos) << colored;
  }
}

TEST(LogLine, TimeBeforeAndAtSecondBoundary) {
  auto t = system_clock::time_point(seconds(0)) + microseconds(999999);
  // 999999 microseconds stays in second zero: the fraction prints as six digits and is not rounded
  // into the next second. With no fields, the line ends right after the message.
  EXPECT_EQ(format_line(Level::Info, "t", "m", {}, false, t), "1970-01-01T00:00:00.999999Z  INFO t: m\n");
}

TEST(Logger, InfoAndAboveReachTheSinkDebugNever) {
  std::vector<std::string> lines;
  install_sink([&](const std::string& l) { lines.push_back(l); }, fixed_time);
  debug("t", "hidden");
  trace("t", "hidden");
  event(Level::Debug, "t", "hidden");
  // The largest 64-bit unsigned value must print in full, all twenty digits.
  info("t", "shown", {{"n", std::uint64_t{18446744073709551615ull}}});
  warn("t", "w");
  error("t", "e");
  // An empty sink uninstalls the capture, so the info after it must not be recorded; the size of
  // three checks this.
  install_sink({});
  info("t", "after uninstall");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "2026-12-16T08:33:07.000042Z  INFO t: shown n=18446744073709551615\n");
  EXPECT_EQ(lines[2], "2026-12-16T08:33:07.000042Z ERROR t: e\n");
}

}  // namespace
}  // namespace quellmar::log

// The command line of the real binary: exact bytes on each stream and the exit status.
#include <gtest/gtest.h>

#include "cli.h"
#include "process.h"

namespace quellmar::agent {
namespace {

using quellmar::testing::run_process;

const std::string UNKNOWN_PREFIX = "quellmar: unknown command '";

TEST(CommandLine, ExactOutputAndStatus) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  } cases[] = {
      {{"status"}, STATUS_TEXT, "", 0},
      {{"down"}, DOWN_TEXT, "", 0},
      {{"status", "extra", "words"}, STATUS_TEXT, "", 0},
      {{"help"}, "", USAGE, 0},
      {{"-h"}, "", USAGE, 0},
      {{"--help"}, "", USAGE, 0},
      {{"UP"}, "", UNKNOWN_PREFIX + "UP'\n\n" + USAGE, 2},
      {{"Help"}, "", UNKNOWN_PREFIX + "Help'\n\n" + USAGE, 2},
      {{"stop"}, "", UNKNOWN_PREFIX + "stop'\n\n" + USAGE, 2},
      {{""}, "", UNKNOWN_PREFIX + "'\n\n" + USAGE, 2},
      {{"up-", "up"}, "", UNKNOWN_PREFIX + "up-'\n\n" + USAGE, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{AGENT_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // "status" and "down" read no configuration: a broken server variable changes nothing.
    auto r = run_process(argv, {"QUELLMAR_SERVER=::bad::", "PATH=/usr/bin:/bin"});
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
    EXPECT_EQ(r.status, c.status) << label;
  }
}

TEST(CommandLine, UsageTextLayout) {
  // Two-blank indent, the command word left-aligned in ten columns, EM DASH in the title.
  const std::string usage = USAGE;
  EXPECT_EQ(usage.substr(0, 13), "quellmar \xe2\x80\x94 ");
  EXPECT_NE(usage.find("\n  quellmar up        connect"), std::string::npos);
  EXPECT_NE(usage.find("\n  quellmar status    show"), std::string::npos);
  EXPECT_NE(usage.find("\n  quellmar down      disconnect"), std::string::npos);
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 6);
}

}  // namespace
}  // namespace quellmar::agent

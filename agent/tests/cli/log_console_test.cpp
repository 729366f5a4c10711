// The console logger colours its lines exactly when standard output is a terminal.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "rt/log.h"

namespace quellmar {
namespace {

// Runs in the forked child. It logs one info line and one debug line, then leaves with _exit, so
// the child runs none of the parent's exit handlers or test teardown.
void log_one_line_and_exit() {
  setenv("NO_COLOR", "1", 1);  // has no effect by design
  log::install_console();
  log::info("quellmar_agent::agent", "registered", {{"node_id", "n1"}});
  // The test expects this line to be absent, so debug output must stay below the console's level.
  log::debug("quellmar_agent::agent", "hidden");
  _exit(0);
}

// Collects everything until read returns zero or fails; either ends the loop, which covers both a
// pipe at its end and a pty whose child has exited.
std::string read_all(int fd) {
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(ConsoleLog, EscapeCodesOnlyOnATerminal) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  // forkpty gives the child the pty as its standard streams, so the logger writes to a terminal.
  if (pid == 0) log_one_line_and_exit();
  std::string tty_out = read_all(master);
  close(master);
  waitpid(pid, nullptr, 0);
  EXPECT_NE(tty_out.find("\x1b["), std::string::npos) << tty_out;
  EXPECT_NE(tty_out.find("registered"), std::string::npos);
  EXPECT_EQ(tty_out.find("hidden"), std::string::npos);

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Standard output becomes the pipe's write end, so the logger sees no terminal.
    dup2(p[1], 1);
    log_one_line_and_exit();
  }
  // The parent closes its own copy of the write end; otherwise read_all would never see the pipe's
  // end.
  close(p[1]);
  std::string pipe_out = read_all(p[0]);
  close(p[0]);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(pipe_out.find('\x1b'), std::string::npos) << pipe_out;
  EXPECT_NE(pipe_out.find(" INFO quellmar_agent::agent: registered node_id=n1\n"), std::string::npos)
      << pipe_out;
}

}  // namespace
}  // namespace quellmar

// The agent as a child process: started with posix_spawn, ended with SIGKILL, and always reaped, so
// it leaves no zombie whether the program kills it, lets go of it or it ends by itself.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "rt/result.h"

namespace quellmar::desktop {

class AgentProcess {
 public:
  AgentProcess(AgentProcess&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)), pidfd_(std::exchange(o.pidfd_, -1)) {}
  AgentProcess& operator=(AgentProcess&& o) noexcept;
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  // Releases the handle; the process keeps running and is reaped when it ends.
  ~AgentProcess();

  pid_t pid() const noexcept { return pid_; }

  // Sends SIGKILL. A process that has already ended is no failure; the outcome is not reported.
  void terminate() noexcept;

  // Starts `program` with `args` (argv[1..]) in `working_dir`, with the inherited environment plus
  // `env` (name, value) pairs, each replacing a variable of the same name. The error is the system's
  // text, "<message> (os error <n>)".
  static Result<AgentProcess, std::string> spawn(const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 const std::string& working_dir,
                                                 const std::vector<std::pair<std::string, std::string>>& env);

 private:
  AgentProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  void release() noexcept;
  pid_t pid_ = -1;
  int pidfd_ = -1;  // refers to this very process, so a signal never reaches a recycled pid
};

}  // namespace quellmar::desktop

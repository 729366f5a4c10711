#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "agent_process.h"

extern char** environ;

namespace quellmar::desktop {

namespace {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not be in buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

// Every child is waited for by a thread of its own, so it never stays a zombie, whether it is killed,
// let go or ends by itself.
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

AgentProcess& AgentProcess::operator=(AgentProcess&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
  }
  return *this;
}

AgentProcess::~AgentProcess() { release(); }

void AgentProcess::release() noexcept {
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
}

void AgentProcess::terminate() noexcept {
  if (pidfd_ >= 0) {
    (void)syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
  }
}

Result<AgentProcess, std::string> AgentProcess::spawn(
    const std::string& program, const std::vector<std::string>& args, const std::string& working_dir,
    const std::vector<std::pair<std::string, std::string>>& env) {
  // exec takes C strings: a value with a NUL in it would reach the agent cut short, so none starts.
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  bool nul = has_nul(program) || has_nul(working_dir);
  for (const auto& a : args) nul = nul || has_nul(a);
  for (const auto& [n, v] : env) nul = nul || has_nul(n) || has_nul(v);
  if (nul) return fail(os_error_text(EINVAL));

  std::vector<std::string> env_strings;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [n, v] : env) {
      if (n == name) replaced = true;
    }
    if (!replaced) env_strings.emplace_back(entry);
  }
  for (const auto& [n, v] : env) env_strings.push_back(n + "=" + v);

  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings;
  argv_strings.push_back(program);
  for (const auto& a : args) argv_strings.push_back(a);
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  // Standard streams stay inherited; no other descriptor of the desktop program reaches the agent.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The agent starts with default signal handling whatever the desktop program blocks or ignores.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A session of its own: the agent outlives the desktop program, also a Ctrl+C or a hang-up of the
  // terminal the desktop program was started from, which reach that terminal's process group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(os_error_text(rc));

  // Opened before the reaper can wait, so the descriptor surely names this child.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  reap_in_background(pid);
  return AgentProcess(pid, pidfd);
}

}  // namespace quellmar::desktop

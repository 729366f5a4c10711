// quellmar-desktop: the tray application with its one window. Starts the runtime for the commands,
// assembles the configuration on a thread with a large stack, and runs the window's event loop.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "application.h"
#include "desktop_config.h"
#include "dispatch.h"
#include "rt/runtime.h"

namespace quellmar::desktop {

namespace {

constexpr size_t CONFIG_STACK_BYTES = 8u << 20;

std::string os_error(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

[[noreturn]] void die_before_loop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  _exit(101);
}

struct ConfigJob {
  std::unique_ptr<shell::AppConfig> config;
  std::string error;
};

void* assemble_config(void* data) {
  auto* job = static_cast<ConfigJob*>(data);
  try {
    job->config = std::make_unique<shell::AppConfig>(build_app_config());
  } catch (const std::exception& e) {
    job->error = e.what();
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> setup_tray_icon(shell::Application& app) {
  return app.create_tray_icon({"main", "quellmar", app.default_window_icon()});
}

int desktop_main() {
  // A web API connection that drops mid-write must fail that request, not end the program. The agent
  // still starts with default signal handling (see agent_process_linux.cpp).
  signal(SIGPIPE, SIG_IGN);
  // Lives until the process ends: commands and heartbeat loops may still hold it at exit.
  static App app;
  static std::unique_ptr<rt::Runtime> runtime;
  try {
    runtime = std::make_unique<rt::Runtime>();
  } catch (const std::exception& e) {
    die_before_loop(std::string("error while running quellmar: ") + e.what());
  }
  auto executor = runtime->executor();
  shell::Dispatcher dispatcher = [executor](shell::Invocation& call) {
    return dispatch_command(call, app, executor);
  };

  ConfigJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONFIG_STACK_BYTES);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, assemble_config, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) die_before_loop("unable to create thread with 8MiB stack: " + os_error(rc));
  pthread_join(thread, nullptr);
  if (!job.config)
    die_before_loop("the generated application configuration failed during its creation: " + job.error);

  std::string error;
  auto application = shell::Application::build(std::move(*job.config), dispatcher, setup_tray_icon, error);
  if (!application) die_before_loop("error while running quellmar: " + error);
  int status = application->run();

  // Nothing is stopped or released at exit: the agent keeps running, and commands still in flight
  // end with the process rather than being torn down under their transfer threads.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace quellmar::desktop

int main() { return quellmar::desktop::desktop_main(); }

// Our webview application layer over GTK 3 and WebKitGTK: the windows of the configuration, each
// showing the embedded page from the "quellmar" URI scheme with the content security policy as a
// response header, the command bridge `window.__QUELLMAR__.core.invoke(cmd, args) -> Promise`, and a
// tray icon. Everything here runs on the main thread except Invocation::reply.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app_config.h"
#include "invocation.h"

namespace quellmar::shell {

class Application;

// Returns whether it took the call; a call not taken is rejected with "Command <name> not found".
using Dispatcher = std::function<bool(Invocation&)>;
// Runs once the event loop has started and the windows exist; an error ends the program.
using SetupHook = std::function<std::optional<std::string>(Application&)>;

struct TrayIconOptions {
  std::string id;
  std::string tooltip;
  Icon image;
};

class Application {
 public:
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Connects to the display; the error describes why the application cannot be built.
  static std::unique_ptr<Application> build(AppConfig config, Dispatcher dispatcher, SetupHook setup,
                                            std::string& error);

  // Creates the windows, calls the setup hook and runs the event loop until the last window closes
  // or the process is asked to terminate. Returns the exit status.
  int run();

  const Icon& default_window_icon() const;
  // The icon stays until the program exits.
  std::optional<std::string> create_tray_icon(const TrayIconOptions& options);

 private:
  Application() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quellmar::shell

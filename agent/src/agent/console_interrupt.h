// The console interrupt (Ctrl+C) while the run loop waits for it: SIGINT on Linux, the CTRL_C_EVENT
// console control event on Windows. Only Ctrl+C is taken, and only while a listener exists; before,
// after, and for every other console event the system's default handling ends the process.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quellmar::agent {

class ConsoleInterrupt {
 public:
  // Starts listening. listening() is false when that failed.
  explicit ConsoleInterrupt(boost::asio::any_io_executor executor);
  ConsoleInterrupt(const ConsoleInterrupt&) = delete;
  ConsoleInterrupt& operator=(const ConsoleInterrupt&) = delete;
  // Stops listening: from here on Ctrl+C gets the default handling again.
  ~ConsoleInterrupt();

  bool listening() const noexcept;

  // Completes with true at the first Ctrl+C since listening began, or with false when the wait is
  // cancelled.
  boost::asio::awaitable<bool> wait();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quellmar::agent

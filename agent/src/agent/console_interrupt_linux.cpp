/*
 * Linux side of ConsoleInterrupt: the shared State owns an Asio signal set that registers SIGINT
 * at construction, and wait() suspends on that set until the signal arrives or the wait is
 * cancelled. The listening flag records whether the registration succeeded.
 */
#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/console_interrupt.h"

namespace quellmar::agent {

namespace asio = boost::asio;

struct ConsoleInterrupt::State {
  explicit State(asio::any_io_executor ex) : signals(ex) {}
  asio::signal_set signals;
  bool listening = false;
};

ConsoleInterrupt::ConsoleInterrupt(asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {
  boost::system::error_code ec;
  // The error-code overload keeps a failed registration from throwing; the failure shows only
  // through listening().
  state_->signals.add(SIGINT, ec);
  state_->listening = !ec;
}

// The signal set's destructor restores SIGINT's default action.
ConsoleInterrupt::~ConsoleInterrupt() = default;

bool ConsoleInterrupt::listening() const noexcept { return state_->listening; }

asio::awaitable<bool> ConsoleInterrupt::wait() {
  auto [ec, signo] = co_await state_->signals.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)signo;
  co_return ec != asio::error::operation_aborted;
}

}  // namespace quellmar::agent

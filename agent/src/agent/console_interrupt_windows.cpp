// Windows layer: a console control handler. The system calls it on a thread of its own for every
// console event; it takes CTRL_C_EVENT while a listener exists and passes everything else on
// (returning FALSE), so the default handler ends the process for Ctrl+Break, closing the console,
// log-off and shutdown, and for Ctrl+C once the listener is gone.
#include <windows.h>

#include <atomic>
#include <mutex>

#include "agent/console_interrupt.h"
#include "rt/channels.h"

namespace quellmar::agent {

namespace asio = boost::asio;

struct ConsoleInterrupt::State {
  explicit State(asio::any_io_executor ex) : notify(std::move(ex), 1) {}
  std::atomic<bool> fired{false};
  rt::detail::Notify notify;
  bool listening = false;
};

namespace {

std::mutex listener_mutex;
std::shared_ptr<ConsoleInterrupt::State> listener;  // guarded by listener_mutex

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT) return FALSE;
  std::shared_ptr<ConsoleInterrupt::State> state;
  {
    std::lock_guard lock(listener_mutex);
    state = listener;
  }
  if (!state) return FALSE;
  state->fired.store(true);
  rt::detail::wake(state->notify);
  return TRUE;
}

}  // namespace

ConsoleInterrupt::ConsoleInterrupt(asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {
  {
    std::lock_guard lock(listener_mutex);
    listener = state_;
  }
  state_->listening = ::SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
  if (!state_->listening) {
    std::lock_guard lock(listener_mutex);
    listener.reset();
  }
}

ConsoleInterrupt::~ConsoleInterrupt() {
  if (state_->listening) ::SetConsoleCtrlHandler(on_console_event, FALSE);
  std::lock_guard lock(listener_mutex);
  if (listener == state_) listener.reset();
}

bool ConsoleInterrupt::listening() const noexcept { return state_->listening; }

asio::awaitable<bool> ConsoleInterrupt::wait() {
  while (!state_->fired.load()) {
    bool cancelled = false;
    try {
      co_await rt::detail::wait_single(state_->notify);
    } catch (...) {
      cancelled = true;
    }
    if (cancelled) break;
  }
  co_return state_->fired.load();
}

}  // namespace quellmar::agent

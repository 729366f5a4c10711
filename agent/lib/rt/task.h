// A task: a coroutine spawned on its own strand that can be aborted from outside and waited for
// without being consumed. Aborting cancels the operation the task is waiting on; the task then ends
// at that wait.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "rt/channels.h"

namespace quellmar::rt {

class TaskHandle {
 public:
  TaskHandle() = default;

  static TaskHandle spawn(asio::any_io_executor ex, asio::awaitable<void> task) {
    return start(asio::make_strand(ex), ex, std::move(task));
  }

  // For an executor that one thread runs (rt::PacketThread): that thread already runs the task one
  // step at a time, and a strand would only add a lock to every resumption.
  static TaskHandle spawn_on_thread(asio::any_io_executor ex, asio::awaitable<void> task) {
    return start(ex, ex, std::move(task));
  }

 private:
  static TaskHandle start(asio::any_io_executor runs_on, asio::any_io_executor ex,
                          asio::awaitable<void> task) {
    auto s = std::make_shared<State>(std::move(runs_on));
    auto [tx, rx] = make_watch<bool>(ex, false);
    s->done_rx = std::move(rx);
    auto done_tx = std::make_shared<WatchSender<bool>>(std::move(tx));
    asio::co_spawn(s->strand, std::move(task),
                   asio::bind_cancellation_slot(s->signal.slot(), [s, done_tx](std::exception_ptr) {
                     s->finished.store(true);
                     done_tx->send(true);
                     done_tx->reset();
                   }));
    return TaskHandle(std::move(s));
  }

 public:
  // Requests cancellation; does nothing once the task has ended.
  void abort() {
    if (!s_ || s_->finished.load()) return;
    asio::post(s_->strand, [s = s_] {
      if (!s->finished.load()) s->signal.emit(asio::cancellation_type::terminal);
    });
  }

  bool finished() const noexcept { return s_ && s_->finished.load(); }

  // Waits until the task has ended, whichever way. One waiter at a time.
  asio::awaitable<void> wait() {
    auto s = s_;  // keeps the state alive even if this handle goes away meanwhile
    if (!s) co_return;
    for (;;) {
      if (s->finished.load()) co_return;
      bool open = co_await s->done_rx.changed();
      if (!open) co_return;
      s->done_rx.take();
    }
  }

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : strand(std::move(ex)) {}
    asio::any_io_executor strand;  // the strand, or the executor of a thread of its own
    asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
    WatchReceiver<bool> done_rx;
  };
  explicit TaskHandle(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace quellmar::rt

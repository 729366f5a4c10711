// The agent's asynchronous runtime: one io_context run by a pool of worker threads. The top-level
// coroutine is driven to completion from the calling (main) thread with block_on.
#pragma once

#include <future>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace quellmar::rt {

class Runtime {
 public:
  // `threads` 0 means one worker per hardware thread. Throws std::system_error when a thread cannot
  // be started.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() noexcept { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `task` on the runtime and waits for it on the calling thread; rethrows its exception.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    auto f = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    return f.get();
  }

  // Stops the workers; every task still waiting is dropped with the io_context.
  void shutdown();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

}  // namespace quellmar::rt

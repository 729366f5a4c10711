// One thread with an executor of its own, for the packet path: the tasks on it hand packets to
// each other as queue pushes on the same thread, never as a wake-up of another thread. Nothing
// else runs there; other threads reach those tasks only through channels.
#pragma once

#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace quellmar::rt {

class PacketThread {
 public:
  // Throws std::system_error when the thread cannot be started.
  PacketThread();
  // Stops the thread; whatever still waits on it is dropped with its executor. Not from the
  // thread itself.
  ~PacketThread();
  PacketThread(const PacketThread&) = delete;
  PacketThread& operator=(const PacketThread&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Stops and joins the thread; what waits on it stays as it is. Not from the thread itself.
  void stop();

 private:
  // One thread: the scheduler then keeps a hand-off from this thread on a queue of its own,
  // without a lock or a wake-up.
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace quellmar::rt

/*
 * Starts workers that all run the one io_context, and stops them on shutdown or destruction.
 */
#include "runtime.h"

namespace quellmar::rt {

Runtime::Runtime(unsigned threads) : io_(), work_(io_.get_executor()) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  try {
    workers_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { io_.run(); });
  } catch (...) {
    // A failed thread start stops and joins the threads already running before the exception is
    // rethrown.
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  io_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
}

}  // namespace quellmar::rt

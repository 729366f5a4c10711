/*
 * A send thread takes seal batches in the order they were pushed, waits for each one's sealing to
 * finish, cancels the datagrams whose seal failed and flushes the rest to the socket, then marks
 * the batch sent. push and the thread share the queue, the sleeping flag and the stop flag under
 * one mutex. Once stopping is set the thread returns without sending batches still queued.
 */
#include "dataplane/pipeline.h"

namespace quellmar::dataplane {

void cancel_failed_seals(rt::UdpSendBatch& datagrams, TransportBatch& jobs) noexcept {
  for (std::size_t i = 0; i < jobs.size(); ++i)
    if (!jobs.ok(i)) datagrams.cancel(jobs.tag(i));
}

Pipeline::~Pipeline() {
  for (auto& b : opening) b->wait();
  for (auto& b : handshaking) b->wait();
  for (auto& b : sealing) b->wait();
}

SendStage::SendStage(rt::UdpHandle socket) : socket_(socket), thread_([this] { run(); }) {}

SendStage::~SendStage() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void SendStage::push(SealBatch& batch) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(&batch);
    // Notify only a parked thread; a running one sees the new batch when it next checks the queue.
    wake = sleeping_;
  }
  if (wake) wake_.notify_one();
}

void SendStage::run() noexcept {
  for (;;) {
    SealBatch* b;
    {
      std::unique_lock lock(mutex_);
      sleeping_ = true;
      wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      sleeping_ = false;
      if (stopping_) return;
      b = queue_.front();
      queue_.pop_front();
    }
    // Flushing before the seals finish would send unfinished datagrams.
    b->wait();
    cancel_failed_seals(b->datagrams, *b);
    while (b->datagrams.flush(socket_) == rt::UdpSendBatch::Flush::WouldBlock) {
      // No room in the socket: the datagrams wait, in order, as the task would wait for room.
      while (!rt::wait_writable(socket_, 100)) {
        // Each bounded wait ends with a stop check, so the destructor's join does not hang on a
        // full socket.
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
    }
    // Release ordering makes the flush visible to a thread that reads sent with acquire.
    b->sent.store(true, std::memory_order_release);
  }
}

}  // namespace quellmar::dataplane

// Threads for pure work that the packet thread hands over in whole batches: sealing and opening
// datagrams, computing handshake messages. A batch is split into slices that the workers take one at a
// time; when the last slice has run and every worker has left the batch, it is finished, and the
// owner's wake-up is called. The owner keeps the batch alive until it sees it finished, and may run
// slices itself meanwhile (help). One lock per batch and worker; nothing per packet.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace quellmar::rt {

class WorkerPool;

class WorkBatch {
 public:
  // Called on the thread that finishes a batch, after it is finished (and so may already be reused):
  // it gets `context` and nothing of the batch.
  using Wake = void (*)(void* context) noexcept;

  WorkBatch() = default;
  WorkBatch(const WorkBatch&) = delete;
  WorkBatch& operator=(const WorkBatch&) = delete;
  virtual ~WorkBatch() = default;

  // Runs slice `i` of `slices()`; called once per slice, slices of one batch on several threads at
  // once. Never throws.
  virtual void run_slice(std::size_t i) noexcept = 0;

  // Only while the batch is finished: the slices of the next hand-over, and what wakes the owner.
  void set_slices(std::size_t n) noexcept { slices_ = n; }
  void set_wake(Wake wake, void* context) noexcept {
    wake_ = wake;
    wake_context_ = context;
  }
  std::size_t slices() const noexcept { return slices_; }
  bool finished() const noexcept { return finished_.load(std::memory_order_acquire); }

  // Runs slices of a submitted batch that no worker has taken yet, on the calling thread (the
  // owner's), so that waiting for it costs no idle time. The batch may still be unfinished after it:
  // a worker may still be running a slice.
  void help() noexcept;
  // Helps, then waits for the workers still running a slice of it: the batch is finished after it.
  void wait() noexcept;

 private:
  friend class WorkerPool;
  void arm() noexcept;
  // Takes and runs one slice; false when none was left to take.
  bool run_one() noexcept;
  void release() noexcept;

  std::size_t slices_ = 0;
  WorkerPool* pool_ = nullptr;
  Wake wake_ = nullptr;
  void* wake_context_ = nullptr;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> left_{0};
  // One for the slices not yet run, one for each worker inside the batch; the batch is finished
  // when the count falls to zero.
  std::atomic<std::size_t> refs_{0};
  std::atomic<bool> finished_{true};
};

class WorkerPool {
 public:
  // The number of workers for this process: one fewer than the cores it may run on, at most `cap`;
  // none with one.
  static unsigned threads_for_machine(unsigned cap);

  // Starts `threads` workers (0: none; every batch then runs on the caller of submit). Throws
  // std::system_error when a thread cannot be started.
  // `background`: the workers run at a lower priority (lower_this_thread_priority), for work that may
  // wait while cores are short.
  explicit WorkerPool(unsigned threads, bool background = false);
  // Lets the workers finish what was handed over, then stops them.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned threads() const noexcept { return static_cast<unsigned>(threads_.size()); }

  // Hands a finished `batch` over; without workers it runs here before this returns. The batch stays
  // the caller's and must outlive the moment it is finished.
  void submit(WorkBatch& batch);
  // The same, but false (nothing handed over, the batch as it was) when a worker holds the pool's
  // lock: a caller that must never wait for a worker (one at a lower priority may be preempted while
  // holding it) tries again later.
  bool try_submit(WorkBatch& batch);

 private:
  friend class WorkBatch;
  void work() noexcept;
  // The oldest batch with slices to take, entered (its count raised); null when there is none.
  WorkBatch* enter() noexcept;
  // Takes `batch` out of the queue once its last slice was taken.
  void retire(WorkBatch& batch) noexcept;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<WorkBatch*> queue_;        // batches with slices not yet taken, oldest first
  std::atomic<std::size_t> queued_{0};  // its length, for spinning workers
  std::atomic<unsigned> sleeping_{0};
  std::atomic<unsigned> polling_{0};  // workers polling for the next batch, which need no wake-up
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quellmar::rt

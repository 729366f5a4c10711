#include "rt/worker_pool.h"

#include <algorithm>

#include "rt/usable_cores.h"

namespace quellmar::rt {

namespace {

// Polls for the next batch before a worker sleeps: under a steady load the next batch comes within
// microseconds, and a worker that finds it so saves the wake-up of a sleeping thread. A pause is about
// 30 ns on the machines of the tunnel benchmark, so this is about 10 us.
constexpr int SPIN_POLLS = 320;

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

void WorkBatch::arm() noexcept {
  next_.store(0, std::memory_order_relaxed);
  left_.store(slices_, std::memory_order_relaxed);
  refs_.store(1, std::memory_order_relaxed);
  finished_.store(false, std::memory_order_release);
}

void WorkBatch::release() noexcept {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Copied first: once `finished_` is set the owner may reuse or destroy the batch.
  const Wake wake = wake_;
  void* const context = wake_context_;
  finished_.store(true, std::memory_order_release);
  if (wake) wake(context);
}

bool WorkBatch::run_one() noexcept {
  const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
  if (i >= slices_) return false;
  if (i + 1 == slices_ && pool_) pool_->retire(*this);
  run_slice(i);
  if (left_.fetch_sub(1, std::memory_order_acq_rel) == 1) release();
  return true;
}

void WorkBatch::help() noexcept {
  while (run_one()) {
  }
}

void WorkBatch::wait() noexcept {
  help();
  // What is left is a slice another thread is running: microseconds, unless that thread lost its core.
  for (int i = 0; !finished(); ++i) {
    if (i < SPIN_POLLS) {
      cpu_relax();
    } else {
      std::this_thread::yield();
    }
  }
}

unsigned WorkerPool::threads_for_machine(unsigned cap) {
  const unsigned cores = usable_cores();
  return cores <= 1 ? 0 : std::min(cores - 1, cap);
}

WorkerPool::WorkerPool(unsigned threads, bool background) {
  threads_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i)
      threads_.emplace_back([this, background] {
        if (background) lower_this_thread_priority();
        work();
      });
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
    throw;
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::submit(WorkBatch& batch) {
  batch.arm();
  if (batch.slices_ == 0) {
    batch.pool_ = nullptr;
    batch.release();
    return;
  }
  if (threads_.empty()) {
    batch.pool_ = nullptr;
    batch.help();
    return;
  }
  batch.pool_ = this;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(&batch);
    queued_.store(queue_.size(), std::memory_order_release);
  }
  // A polling worker takes it without a wake-up; else one sleeper, which wakes the next when more
  // slices are left (work()), so the owner pays for one wake-up at most.
  if (polling_.load(std::memory_order_acquire) == 0 && sleeping_.load(std::memory_order_acquire) > 0)
    wake_.notify_one();
}

bool WorkerPool::try_submit(WorkBatch& batch) {
  if (threads_.empty() || batch.slices_ == 0) {
    submit(batch);
    return true;
  }
  {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    batch.arm();
    batch.pool_ = this;
    queue_.push_back(&batch);
    queued_.store(queue_.size(), std::memory_order_release);
  }
  if (polling_.load(std::memory_order_acquire) == 0 && sleeping_.load(std::memory_order_acquire) > 0)
    wake_.notify_one();
  return true;
}

WorkBatch* WorkerPool::enter() noexcept {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return nullptr;
  WorkBatch* b = queue_.front();
  // In the queue, so its slices are not all taken, and its count holds the slices' reference.
  b->refs_.fetch_add(1, std::memory_order_relaxed);
  return b;
}

void WorkerPool::retire(WorkBatch& batch) noexcept {
  std::lock_guard lock(mutex_);
  auto it = std::find(queue_.begin(), queue_.end(), &batch);
  if (it != queue_.end()) queue_.erase(it);
  queued_.store(queue_.size(), std::memory_order_release);
}

void WorkerPool::work() noexcept {
  for (;;) {
    if (WorkBatch* b = enter()) {
      // More slices than this worker takes at once: bring in a sleeping one, which does the same, so
      // the owner pays for one wake-up per batch.
      if (b->next_.load(std::memory_order_relaxed) + 1 < b->slices_ &&
          polling_.load(std::memory_order_acquire) == 0 && sleeping_.load(std::memory_order_acquire) > 0)
        wake_.notify_one();
      while (b->run_one()) {
      }
      b->release();
      continue;
    }
    bool found = false;
    polling_.fetch_add(1, std::memory_order_acq_rel);
    for (int i = 0; i < SPIN_POLLS && !found; ++i) {
      cpu_relax();
      found = queued_.load(std::memory_order_acquire) > 0;
    }
    polling_.fetch_sub(1, std::memory_order_acq_rel);
    if (found) continue;
    std::unique_lock lock(mutex_);
    if (!queue_.empty()) continue;
    if (stopping_) return;
    sleeping_.fetch_add(1, std::memory_order_acq_rel);
    wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    sleeping_.fetch_sub(1, std::memory_order_acq_rel);
    if (queue_.empty() && stopping_) return;
  }
}

}  // namespace quellmar::rt

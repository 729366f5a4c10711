#include "rt/worker_pool.h"

#include "rt/usable_cores.h"

#include <atomic>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace quellmar::rt {
namespace {

// Counts the runs of each slice, and the wake-ups, which must come after the batch reads finished.
struct CountingBatch : WorkBatch {
  explicit CountingBatch(std::size_t n) : runs(n) {
    set_slices(n);
    set_wake(&CountingBatch::woken, this);
  }
  void run_slice(std::size_t i) noexcept override {
    // Some work, so that several threads are inside at once.
    volatile std::uint64_t x = i;
    for (int k = 0; k < 2000; ++k) x = x * 6364136223846793005ULL + 1;
    runs[i].fetch_add(1, std::memory_order_relaxed);
  }
  static void woken(void* self) noexcept {
    auto* b = static_cast<CountingBatch*>(self);
    if (!b->finished()) b->woken_early.store(true);
    b->wakes.fetch_add(1);
  }
  std::vector<std::atomic<int>> runs;
  std::atomic<int> wakes{0};
  std::atomic<bool> woken_early{false};
};

void expect_each_slice_once(const CountingBatch& b) {
  for (std::size_t i = 0; i < b.runs.size(); ++i) EXPECT_EQ(b.runs[i].load(), 1) << "slice " << i;
}

TEST(WorkerPool, RunsEverySliceOnceAndWakesOnceFinished) {
  for (unsigned threads : {0u, 1u, 3u}) {
    WorkerPool pool(threads);
    for (std::size_t slices : {0u, 1u, 2u, 7u, 64u}) {
      CountingBatch b(slices);
      pool.submit(b);
      b.wait();
      EXPECT_TRUE(b.finished());
      expect_each_slice_once(b);
      while (b.wakes.load() == 0) {
      }
      EXPECT_EQ(b.wakes.load(), 1) << threads << " threads, " << slices << " slices";
      EXPECT_FALSE(b.woken_early.load());
    }
  }
}

TEST(WorkerPool, WithoutWorkersABatchIsFinishedWhenSubmitReturns) {
  WorkerPool pool(0);
  CountingBatch b(5);
  pool.submit(b);
  EXPECT_TRUE(b.finished());
  expect_each_slice_once(b);
}

TEST(WorkerPool, ManyBatchesInFlightAndReusedFinishEach) {
  WorkerPool pool(4);
  std::vector<std::unique_ptr<CountingBatch>> batches;
  for (int i = 0; i < 8; ++i) batches.push_back(std::make_unique<CountingBatch>(1 + i % 5));
  // Rounds of submitting all, then waiting in order, reusing each batch: the owner's pattern. The
  // wake-up may come a moment after the batch reads finished, so it is counted over the rounds.
  for (int round = 0; round < 300; ++round) {
    for (auto& b : batches) {
      while (b->wakes.load() < round) {
      }
      for (auto& r : b->runs) r.store(0);
      pool.submit(*b);
    }
    for (auto& b : batches) {
      if (round % 2) {
        b->wait();
      } else {
        while (!b->finished()) {
        }
      }
      expect_each_slice_once(*b);
    }
  }
  for (auto& b : batches) {
    while (b->wakes.load() < 300) {
    }
    EXPECT_EQ(b->wakes.load(), 300);
  }
  for (auto& b : batches) EXPECT_FALSE(b->woken_early.load());
}

// Background workers and an owner that never waits for their lock: a refused hand-over leaves the
// batch finished and untouched, and a later try hands it over.
TEST(WorkerPool, TrySubmitHandsOverOrLeavesTheBatchAsItWas) {
  WorkerPool pool(2, true);
  std::vector<std::unique_ptr<CountingBatch>> batches;
  for (int i = 0; i < 16; ++i) batches.push_back(std::make_unique<CountingBatch>(1 + i % 3));
  for (int round = 0; round < 200; ++round) {
    for (auto& b : batches) {
      for (auto& r : b->runs) r.store(0);
      while (!pool.try_submit(*b)) {
        EXPECT_TRUE(b->finished());
        for (auto& r : b->runs) EXPECT_EQ(r.load(), 0);
      }
    }
    for (auto& b : batches) {
      while (!b->finished()) {
      }
      expect_each_slice_once(*b);
    }
  }
}

TEST(WorkerPool, DestroyingThePoolLetsHandedOverBatchesFinish) {
  CountingBatch b(32);
  {
    WorkerPool pool(2);
    pool.submit(b);
  }
  EXPECT_TRUE(b.finished());
  expect_each_slice_once(b);
}

TEST(WorkerPool, SizedFromTheCoresOfTheProcess) {
  const unsigned cores = usable_cores();
  EXPECT_GE(cores, 1u);
  EXPECT_LE(cores, std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(WorkerPool::threads_for_machine(4), cores <= 1 ? 0u : std::min(cores - 1, 4u));
}

}  // namespace
}  // namespace quellmar::rt

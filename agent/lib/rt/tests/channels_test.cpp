/*
 * Tests the channel types and AsyncMutex, running each case as a coroutine through block_on on a
 * runtime with two workers. Waiting is checked by racing an operation against sleep_for with ||,
 * which cancels the loser and reports the winner's index, and by joining it with a delayed partner
 * through &&, which waits for both.
 */
#include "rt/channels.h"

#include <gtest/gtest.h>

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "rt/runtime.h"

namespace quellmar::rt {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;

// A timer wait on the coroutine's executor; as the losing side of || it is cancelled.
awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

class Channels : public ::testing::Test {
 protected:
  Runtime rt{2};
};

TEST_F(Channels, QueueWaitsWhenFullAndTrySendNeverWaits) {
  rt.block_on([]() -> awaitable<void> {
    auto [tx, rx] = make_queue<int>(co_await boost::asio::this_coro::executor, 2);
    EXPECT_EQ(tx.try_send(1), TrySend::Sent);
    EXPECT_EQ(tx.try_send(2), TrySend::Sent);
    EXPECT_EQ(tx.try_send(3), TrySend::Full);
    // A waiting send finishes once the receiver makes room, and order is kept.
    auto r = co_await (tx.send(3) || sleep_for(100ms));
    // Index 1: the timer won, and the pending send was cancelled.
    EXPECT_EQ(r.index(), 1u) << "send must wait while the queue is full";
    // The receive after 20ms frees a slot, so this send completes; the queue then yields 1, 2 and
    // 3 in order.
    auto both = co_await (tx.send(3) && [&]() -> awaitable<std::optional<int>> {
      co_await sleep_for(20ms);
      co_return co_await rx.receive();
    }());
    EXPECT_TRUE(std::get<0>(both));
    EXPECT_EQ(std::get<1>(both), 1);
    EXPECT_EQ(co_await rx.receive(), 2);
    EXPECT_EQ(co_await rx.receive(), 3);
  }());
}

TEST_F(Channels, QueueDeliversWhatWasQueuedBeforeTheLastSenderLeft) {
  rt.block_on([]() -> awaitable<void> {
    auto [tx, rx] = make_queue<std::string>(co_await boost::asio::this_coro::executor, 3);
    auto tx2 = tx;
    EXPECT_EQ(tx.try_send("a"), TrySend::Sent);
    EXPECT_EQ(tx2.try_send("b"), TrySend::Sent);
    EXPECT_EQ(tx2.try_send("c"), TrySend::Sent);  // full now: the end marker cannot be queued
    tx.reset();
    tx2.reset();
    // Every value queued before the senders left is delivered, and then the end is reported on
    // each later receive.
    EXPECT_EQ(co_await rx.receive(), "a");
    EXPECT_EQ(co_await rx.receive(), "b");
    EXPECT_EQ(co_await rx.receive(), "c");
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
  }());
}

TEST_F(Channels, QueueEndWakesAWaitingReceiver) {
  rt.block_on([]() -> awaitable<void> {
    auto [tx, rx] = make_queue<int>(co_await boost::asio::this_coro::executor, 4);
    // The receive is already pending when the last sender drops; it wakes with nullopt instead of
    // hanging.
    auto both = co_await (rx.receive() && [&]() -> awaitable<void> {
      co_await sleep_for(20ms);
      tx.reset();
    }());
    EXPECT_EQ(both, std::nullopt);
  }());
}

TEST_F(Channels, SendFailsOnceTheReceiverIsGone) {
  rt.block_on([]() -> awaitable<void> {
    auto [tx, rx] = make_queue<int>(co_await boost::asio::this_coro::executor, 1);
    EXPECT_EQ(tx.try_send(1), TrySend::Sent);
    rx.reset();
    // Closed, not Full, even though the one-slot queue still holds 1; send also returns false
    // without waiting.
    EXPECT_EQ(tx.try_send(2), TrySend::Closed);
    EXPECT_FALSE(co_await tx.send(3));
  }());
}

TEST_F(Channels, EverySenderWaitingForRoomLearnsThatTheReceiverIsGone) {
  rt.block_on([]() -> awaitable<void> {
    auto [tx, rx] = make_queue<int>(co_await boost::asio::this_coro::executor, 1);
    auto tx2 = tx;
    EXPECT_EQ(tx.try_send(1), TrySend::Sent);
    auto drop_receiver = [&]() -> awaitable<bool> {
      co_await sleep_for(30ms);
      rx.reset();
      co_return true;
    };
    // A sender left blocked would hang here until the test's time limit.
    auto [sent2, sent3, dropped] = co_await (tx.send(2) && tx2.send(3) && drop_receiver());
    // Both sends wait on the full one-slot queue until the receiver drops at 30ms, and each must
    // then get false.
    EXPECT_FALSE(sent2);
    EXPECT_FALSE(sent3);
    EXPECT_TRUE(dropped);
  }());
}

TEST_F(Channels, CancelledReceiveTakesNothing) {
  rt.block_on([]() -> awaitable<void> {
    auto [tx, rx] = make_queue<int>(co_await boost::asio::this_coro::executor, 1);
    auto r = co_await (rx.receive() || sleep_for(20ms));
    EXPECT_EQ(r.index(), 1u);
    // A cancelled receive must not have claimed the slot or the value, so 7 is still delivered.
    EXPECT_EQ(tx.try_send(7), TrySend::Sent);
    EXPECT_EQ(co_await rx.receive(), 7);
  }());
}

TEST_F(Channels, Oneshot) {
  rt.block_on([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    {
      // Three cases: a sent value arrives, a dropped sender yields nullopt, and a send to a
      // dropped receiver fails.
      auto [tx, rx] = make_oneshot<int>(ex);
      EXPECT_TRUE(tx.send(5));
      EXPECT_EQ(co_await rx.receive(), 5);
    }
    {
      auto [tx, rx] = make_oneshot<int>(ex);
      { auto gone = std::move(tx); }
      EXPECT_EQ(co_await rx.receive(), std::nullopt);
    }
    {
      auto [tx, rx] = make_oneshot<int>(ex);
      { auto gone = std::move(rx); }
      EXPECT_FALSE(tx.send(5));
    }
  }());
}

TEST_F(Channels, WatchKeepsOnlyTheNewestValue) {
  rt.block_on([]() -> awaitable<void> {
    auto [tx, rx] = make_watch<std::vector<int>>(co_await boost::asio::this_coro::executor, {});
    // The initial value counts as taken.
    auto r = co_await (rx.changed() || sleep_for(30ms));
    EXPECT_EQ(r.index(), 1u);
    // Two sends happen before the receiver looks, so only {1, 2} is delivered and {1} is
    // overwritten.
    EXPECT_TRUE(tx.send({1}));
    EXPECT_TRUE(tx.send({1, 2}));
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.take(), (std::vector<int>{1, 2}));
    r = co_await (rx.changed() || sleep_for(30ms));
    EXPECT_EQ(r.index(), 1u) << "nothing new after the take";
    // A value sent right before the sender leaves is still seen first.
    EXPECT_TRUE(tx.send({3}));
    tx.reset();
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.take(), (std::vector<int>{3}));
    // With the sender gone and its last value taken, changed() reports false.
    EXPECT_FALSE(co_await rx.changed());
  }());
}

TEST_F(Channels, WatchHandsOverTheValueItself) {
  rt.block_on([]() -> awaitable<void> {
    // Move-only: the value is handed over, the channel keeps no copy of it.
    auto [tx, rx] = make_watch<std::unique_ptr<int>>(co_await boost::asio::this_coro::executor, nullptr);
    auto value = std::make_unique<int>(7);
    const int* sent = value.get();
    EXPECT_TRUE(tx.send(std::move(value)));
    EXPECT_TRUE(co_await rx.changed());
    auto got = rx.take();
    // The same pointer comes out: the object moved through the channel and was not copied.
    EXPECT_EQ(got.get(), sent);
    EXPECT_TRUE(tx.send(std::make_unique<int>(8)));
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(*rx.take(), 8);
  }());
}

TEST_F(Channels, WatchSendFailsWithoutReceiver) {
  rt.block_on([]() -> awaitable<void> {
    auto [tx, rx] = make_watch<int>(co_await boost::asio::this_coro::executor, 0);
    rx.reset();
    // No receiver is left, so the send is refused.
    EXPECT_FALSE(tx.send(1));
  }());
}

TEST_F(Channels, AsyncMutexExcludesAndCancelledWaitTakesNothing) {
  rt.block_on([]() -> awaitable<void> {
    AsyncMutex m(co_await boost::asio::this_coro::executor);
    auto held = co_await m.lock();
    // The first guard is still held, so this lock loses the race to the timer.
    auto r = co_await (m.lock() || sleep_for(30ms));
    EXPECT_EQ(r.index(), 1u) << "second lock must wait";
    held.unlock();
    // The 1000ms timer only bounds a failure; the lock must win at once.
    auto again = co_await (m.lock() || sleep_for(1000ms));
    EXPECT_EQ(again.index(), 0u) << "the cancelled wait must not have kept the lock";
  }());
}

TEST_F(Channels, AsyncMutexAcrossTasks) {
  int counter = 0;
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    AsyncMutex m(ex);
    auto worker = [&]() -> awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        // The 0ms wait suspends between the read and the write, so other workers run there; only
        // the lock keeps them from reading the same value, and 3 workers times 200 rounds must
        // give 600.
        auto l = co_await m.lock();
        int v = counter;
        co_await sleep_for(0ms);
        counter = v + 1;
      }
    };
    co_await (worker() && worker() && worker());
  }());
  EXPECT_EQ(counter, 600);
}

}  // namespace
}  // namespace quellmar::rt

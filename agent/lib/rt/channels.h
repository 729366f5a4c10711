// Channels between tasks, on Asio coroutines.
//
//  - Queue<T>: bounded; send waits while full, try_send never waits; the receiver sees the end once
//    every sender is gone and the queue is drained; sends fail once the receiver is gone.
//  - Oneshot<T>: one value, or "closed" when the sender goes without sending.
//  - Watch<T>: latest value; a new value replaces one not yet taken, and taking one moves it out;
//    the receiver learns that the sender is gone; the initial value counts as already taken.
//  - AsyncMutex: an awaitable lock whose wait can be cancelled without taking it.
//
// A receiver that serves several sources in one loop can have a queue or a watch wake a token of
// its own (`wake_into`) and poll them (`ready`, `poll`) instead of waiting on each.
//
// All waits are Asio operations and honour per-operation cancellation (a cancelled task stops where
// it waits and takes nothing).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quellmar::rt {

namespace asio = boost::asio;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

enum class TrySend { Sent, Full, Closed };

namespace detail {

// A wake-up token: capacity 1, so a wake-up given while nobody waits is kept for the next waiter.
// Waiters always re-check the guarded state first, so a spare token only costs one extra pass.
using Notify = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

inline void wake(Notify& n) { n.try_send(boost::system::error_code{}); }

// Waits for a token. Boost 1.81 leaves a buffered channel refusing try_send after its only waiting
// receive was cancelled, which would lose the next wake-up; a reset puts the buffer back. Only for
// channels with a single waiter (the receiving side).
inline asio::awaitable<void> wait_single(Notify& n) {
  try {
    co_await n.async_receive(asio::use_awaitable);
  } catch (...) {
    n.reset();
    throw;
  }
}

template <class T>
struct QueueState {
  QueueState(asio::any_io_executor ex, std::size_t cap)
      : capacity(cap), own_items_ready(ex, 1), space_ready(ex, 1) {}
  std::mutex mutex;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_gone = false;
  Notify own_items_ready;
  // Under `mutex`: the token that a new item or the last sender's end wakes.
  Notify* items_ready = &own_items_ready;
  std::shared_ptr<Notify> external_items_ready;
  Notify space_ready;
};

}  // namespace detail

template <class T>
class QueueReceiver;

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  QueueSender(const QueueSender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->mutex);
      ++s_->senders;
    }
  }
  QueueSender(QueueSender&& o) noexcept : s_(std::move(o.s_)) {}
  QueueSender& operator=(QueueSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~QueueSender() { reset(); }

  explicit operator bool() const noexcept { return s_ != nullptr; }

  // Waits while the queue is full. False (and the value is dropped) when the receiver is gone.
  asio::awaitable<bool> send(T value) {
    if (!s_) co_return false;
    detail::Notify* notify;
    for (;;) {
      {
        std::lock_guard lock(s_->mutex);
        if (s_->receiver_gone) co_return false;
        if (s_->items.size() < s_->capacity) {
          s_->items.push_back(std::move(value));
          notify = s_->items_ready;
          break;
        }
      }
      // Completes with an error once the receiver is gone (the channel is closed then), which the
      // next pass reports.
      co_await s_->space_ready.async_receive(asio::as_tuple(asio::use_awaitable));
    }
    detail::wake(*notify);
    co_return true;
  }

  // Never waits; moves from `value` only when it was queued or the receiver is gone, so that a
  // caller can wait with it when the queue is full.
  TrySend try_send_or_keep(T& value) {
    if (!s_) return TrySend::Closed;
    detail::Notify* notify;
    {
      std::lock_guard lock(s_->mutex);
      if (s_->receiver_gone) return TrySend::Closed;
      if (s_->items.size() >= s_->capacity) return TrySend::Full;
      s_->items.push_back(std::move(value));
      notify = s_->items_ready;
    }
    detail::wake(*notify);
    return TrySend::Sent;
  }

  // Never waits.
  TrySend try_send(T value) { return try_send_or_keep(value); }

  void reset() {
    if (!s_) return;
    detail::Notify* notify = nullptr;
    {
      std::lock_guard lock(s_->mutex);
      if (--s_->senders == 0) notify = s_->items_ready;
    }
    if (notify) detail::wake(*notify);
    s_.reset();
  }

 private:
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { reset(); }

  explicit operator bool() const noexcept { return s_ != nullptr; }

  // The next value; nullopt once every sender is gone and the queue is drained. A cancelled wait
  // throws the cancellation like any Asio operation and takes nothing.
  asio::awaitable<std::optional<T>> receive() {
    if (!s_) co_return std::nullopt;
    for (;;) {
      if (auto v = try_receive()) co_return v;
      detail::Notify* notify;
      {
        std::lock_guard lock(s_->mutex);
        if (s_->items.empty() && s_->senders == 0) co_return std::nullopt;
        notify = s_->items_ready;
      }
      co_await detail::wait_single(*notify);
    }
  }

  // Whether try_receive would give a value, or the queue has ended (every sender gone, drained).
  bool ready() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mutex);
    return !s_->items.empty() || s_->senders == 0;
  }

  // From now on a new item and the end of the last sender wake `notify` instead of receive().
  void wake_into(std::shared_ptr<detail::Notify> notify) {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->items_ready = notify.get();
    s_->external_items_ready = std::move(notify);
  }

  // Never waits: a value if one is queued.
  std::optional<T> try_receive() {
    if (!s_) return std::nullopt;
    std::optional<T> out;
    {
      std::lock_guard lock(s_->mutex);
      if (s_->items.empty()) return std::nullopt;
      out.emplace(std::move(s_->items.front()));
      s_->items.pop_front();
    }
    detail::wake(s_->space_ready);
    return out;
  }

  // Dropping the receiver discards what is queued and fails every later send; every sender waiting
  // for room is woken to find that out.
  void reset() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      s_->receiver_gone = true;
      s_->items.clear();
    }
    s_->space_ready.close();
    s_.reset();
  }

 private:
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(asio::any_io_executor ex, std::size_t capacity) {
  auto s = std::make_shared<detail::QueueState<T>>(ex, capacity);
  return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

// ---------------------------------------------------------------------------------------------

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(QueueSender<T> q) : q_(std::move(q)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;

  // False when the receiver is gone (or a value was sent already).
  bool send(T value) {
    if (!q_) return false;
    bool ok = q_.try_send(std::move(value)) == TrySend::Sent;
    q_.reset();
    return ok;
  }
  explicit operator bool() const noexcept { return static_cast<bool>(q_); }

 private:
  QueueSender<T> q_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(QueueReceiver<T> q) : q_(std::move(q)) {}
  // The value, or nullopt when the sender went away without one.
  asio::awaitable<std::optional<T>> receive() { co_return co_await q_.receive(); }

 private:
  QueueReceiver<T> q_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot(asio::any_io_executor ex) {
  auto [tx, rx] = make_queue<T>(ex, 1);
  return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

// ---------------------------------------------------------------------------------------------

namespace detail {

template <class T>
struct WatchState {
  WatchState(asio::any_io_executor ex, T initial) : own_notify(ex, 1), value(std::move(initial)) {}
  Notify own_notify;
  // Under `mutex`: the token that a new value or the sender's end wakes.
  Notify* notify = &own_notify;
  std::shared_ptr<Notify> external_notify;
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  bool receiver_gone = false;
};

}  // namespace detail

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~WatchSender() { reset(); }

  // Replaces the value. False (and the value is dropped) when the receiver is gone.
  bool send(T value) {
    if (!s_) return false;
    detail::Notify* notify;
    {
      std::lock_guard lock(s_->mutex);
      if (s_->receiver_gone) return false;
      s_->value = std::move(value);
      ++s_->version;
      notify = s_->notify;
    }
    detail::wake(*notify);
    return true;
  }

  void reset() {
    if (!s_) return;
    detail::Notify* notify;
    {
      std::lock_guard lock(s_->mutex);
      s_->sender_gone = true;
      notify = s_->notify;
    }
    detail::wake(*notify);
    s_.reset();
  }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
      seen_ = o.seen_;
    }
    return *this;
  }
  ~WatchReceiver() { reset(); }

  // Waits until there is a value not yet taken (true) or the sender is gone (false). A value sent
  // just before the sender left is still reported first.
  asio::awaitable<bool> changed() {
    for (;;) {
      detail::Notify* notify;
      {
        std::lock_guard lock(s_->mutex);
        if (s_->version != seen_) co_return true;
        if (s_->sender_gone) co_return false;
        notify = s_->notify;
      }
      co_await detail::wait_single(*notify);
    }
  }

  // What changed() would give at once: true for a value not yet taken, false when the sender is
  // gone, nothing while changed() would wait.
  std::optional<bool> poll() const {
    std::lock_guard lock(s_->mutex);
    if (s_->version != seen_) return true;
    if (s_->sender_gone) return false;
    return std::nullopt;
  }

  // From now on a new value and the sender's end wake `notify` instead of changed().
  void wake_into(std::shared_ptr<detail::Notify> notify) {
    std::lock_guard lock(s_->mutex);
    s_->notify = notify.get();
    s_->external_notify = std::move(notify);
  }

  // The current value, marking it taken. It is moved out, not copied: only a new value is seen
  // after it, so the channel need not keep a copy of, say, a whole peer list beside the receiver's.
  T take() {
    std::lock_guard lock(s_->mutex);
    seen_ = s_->version;
    return std::exchange(s_->value, T{});
  }

  void reset() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      s_->receiver_gone = true;
    }
    s_.reset();
  }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(asio::any_io_executor ex, T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(ex, std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s)};
}

// ---------------------------------------------------------------------------------------------

class AsyncMutex;

class AsyncLock {
 public:
  AsyncLock() = default;
  explicit AsyncLock(AsyncMutex* m) : m_(m) {}
  AsyncLock(AsyncLock&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  AsyncLock& operator=(AsyncLock&& o) noexcept {
    if (this != &o) {
      unlock();
      m_ = std::exchange(o.m_, nullptr);
    }
    return *this;
  }
  ~AsyncLock() { unlock(); }
  void unlock();

 private:
  AsyncMutex* m_ = nullptr;
};

class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor ex) : slot_(ex, 1) {}
  // Waits for the lock; a cancelled wait takes nothing.
  asio::awaitable<AsyncLock> lock() {
    co_await slot_.async_send(boost::system::error_code{}, asio::use_awaitable);
    co_return AsyncLock(this);
  }

 private:
  friend class AsyncLock;
  void release() {
    slot_.try_receive([](boost::system::error_code) {});
  }
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

inline void AsyncLock::unlock() {
  if (m_) std::exchange(m_, nullptr)->release();
}

}  // namespace quellmar::rt

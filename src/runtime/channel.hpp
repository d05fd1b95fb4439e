#pragma once
// Channels between tasks and threads. Senders may be any thread; receivers
// are coroutines on the runtime.
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"

// A doorbell carries an int: Asio 1.22 cannot instantiate a channel whose
// only argument is the error code.

namespace quorl::runtime {

// An unbounded multi-producer queue: send never waits; receive waits for an
// item and gives nullopt once the channel is closed and empty.
template <class T>
class UnboundedChannel {
 public:
  explicit UnboundedChannel(asio::any_io_executor ex = Runtime::global().executor())
      : doorbell_(ex, 1) {}

  // False when the channel is closed (the item is dropped).
  bool send(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    doorbell_.try_send(asio::error_code{}, 0);
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    doorbell_.try_send(asio::error_code{}, 0);
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  asio::awaitable<std::optional<T>> receive() {
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          T item = std::move(items_.front());
          items_.pop_front();
          co_return item;
        }
        if (closed_) co_return std::nullopt;
      }
      co_await doorbell_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Closed and empty: nothing will ever be received again.
  bool finished() const {
    std::lock_guard lock(mutex_);
    return closed_ && items_.empty();
  }

  // Waits until an item can be taken or the channel is closed, taking
  // nothing. Unlike receive(), losing this wait in a select (||) loses no
  // item: the caller takes items with try_receive afterwards. One waiter at
  // a time.
  asio::awaitable<void> wait_ready() {
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty() || closed_) co_return;
      }
      // The doorbell is never closed: an error here is a cancelled wait.
      auto [ec, unused] =
          co_await doorbell_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      (void)unused;
      if (ec) co_return;
    }
  }

 private:
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  asio::experimental::concurrent_channel<void(asio::error_code, int)> doorbell_;
};

// A value delivered once. A second send is ignored; receive gives nullopt
// when the sender gave up (close) without a value.
template <class T>
class OneShot {
 public:
  explicit OneShot(asio::any_io_executor ex = Runtime::global().executor()) : channel_(ex, 1) {}

  bool send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (done_) return false;
      done_ = true;
    }
    return channel_.try_send(asio::error_code{}, std::optional<T>(std::move(value)));
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
    }
    channel_.try_send(asio::error_code{}, std::optional<T>());
  }

  asio::awaitable<std::optional<T>> receive() {
    auto [ec, value] =
        co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::move(value);
  }

 private:
  std::mutex mutex_;
  bool done_ = false;
  asio::experimental::concurrent_channel<void(asio::error_code, std::optional<T>)> channel_;
};

// A level-triggered flag that tasks can wait for (like a notification that
// remembers it was given).
class Notify {
 public:
  explicit Notify(asio::any_io_executor ex = Runtime::global().executor()) : bell_(ex, 1) {}
  void notify() { bell_.try_send(asio::error_code{}, 0); }
  asio::awaitable<void> wait() {
    co_await bell_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  }
  void reset() { bell_.reset(); }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, int)> bell_;
};

}  // namespace quorl::runtime

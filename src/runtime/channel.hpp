#pragma once
// Channels between tasks and threads. Senders may be any thread; receivers
// are coroutines on the runtime. Each is built on the executor it is given
// (the runtime's, or a task's own): building one never starts a runtime.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

// A doorbell carries an int: Asio 1.22 cannot instantiate a channel whose
// only argument is the error code.

namespace quorl::runtime {

// An unbounded multi-producer queue: send never waits; receive waits for an
// item and gives nullopt once the channel is closed and empty.
template <class T>
class UnboundedChannel {
 public:
  explicit UnboundedChannel(asio::any_io_executor ex) : doorbell_(ex, 1) {}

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

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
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

// A queue of at most `capacity` items from any number of senders to one
// receiver. A send waits for room; a send whose wait is cancelled (it lost
// a select) queues nothing, so the sender knows its item did not go.
// close() ends sending only: waiting senders give up, later sends fail, and
// what is queued can still be received.
template <class T>
class BoundedChannel {
 public:
  BoundedChannel(std::size_t capacity, asio::any_io_executor ex)
      : capacity_(capacity), queue_(ex), room_(ex, 1) {}

  // True once the item is queued; false when the channel is closed (the
  // item is dropped). A cancelled wait throws operation_aborted.
  asio::awaitable<bool> send(T item) {
    while (true) {
      switch (try_push(item)) {
        case Push::Queued:
          co_return true;
        case Push::Closed:
          co_return false;
        case Push::Full:
          break;
      }
      auto [ec, unused] =
          co_await room_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      (void)unused;
      const auto state = co_await asio::this_coro::cancellation_state;
      if (ec || state.cancelled() != asio::cancellation_type::none) {
        // The room this wait may have been given goes to the next sender.
        room_.try_send(asio::error_code{}, 0);
        throw asio::system_error(asio::error::operation_aborted);
      }
    }
  }

  void close() {
    queue_.close();
    room_.try_send(asio::error_code{}, 0);
  }

  std::optional<T> try_receive() {
    std::optional<T> item = queue_.try_receive();
    if (item) room_.try_send(asio::error_code{}, 0);
    return item;
  }

  // As UnboundedChannel's: safe to lose in a select; one waiter at a time.
  asio::awaitable<void> wait_ready() { return queue_.wait_ready(); }
  bool closed() const { return queue_.closed(); }
  bool finished() const { return queue_.finished(); }
  std::size_t size() const { return queue_.size(); }

 private:
  enum class Push { Queued, Closed, Full };

  Push try_push(T& item) {
    Push outcome = Push::Full;
    bool room_left = false;
    {
      // The size and the send as one step, whoever else sends.
      std::lock_guard lock(push_mutex_);
      if (queue_.size() < capacity_ || queue_.closed()) {
        outcome = queue_.send(std::move(item)) ? Push::Queued : Push::Closed;
        room_left = queue_.size() < capacity_;
      }
    }
    // One wake-up per freed place: a sender that finds more room (or a
    // closed channel) wakes the next one.
    if (room_left || outcome == Push::Closed) room_.try_send(asio::error_code{}, 0);
    return outcome;
  }

  const std::size_t capacity_;
  std::mutex push_mutex_;
  UnboundedChannel<T> queue_;
  asio::experimental::concurrent_channel<void(asio::error_code, int)> room_;
};

}  // namespace quorl::runtime

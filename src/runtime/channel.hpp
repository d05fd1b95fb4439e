#pragma once
// Channels between tasks and threads. Senders may be any thread; receivers
// are coroutines on the runtime. Each is built on the executor it is given
// (the runtime's, or a task's own): building one never starts a runtime.
// Their waits keep the latches' cancellation rule (sync.hpp): a receive or
// send that loses a select takes or queues nothing.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "runtime/doorbell.hpp"

namespace quorl::runtime {

namespace detail {

// What both channels hold and how their receiver waits.
template <class T>
class Queue {
 public:
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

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
  // nothing: the caller takes items with try_receive afterwards.
  asio::awaitable<void> wait_ready() {
    return ready_.wait([this] { return has_news(); }, [this] { return has_news(); });
  }

  // wait_ready that also ends on a wake_receiver: a receiver with other
  // news to watch sleeps on the queue alone, and whatever brings that news
  // wakes it here, which costs a busy queue one wake-up per item instead of
  // a select each. A wake while nobody waits is kept for the next wait; the
  // wait that ends takes it.
  asio::awaitable<void> wait_ready_or_woken() {
    return ready_.wait(
        [this] {
          const bool woken = std::exchange(woken_, false);
          return has_news() || woken;
        },
        [this] { return has_news() || woken_; });
  }

  void wake_receiver() {
    ready_.ring_if([this] {
      woken_ = true;
      return true;
    });
  }

 protected:
  explicit Queue(const asio::any_io_executor& ex) : ready_(mutex_, ex) {}

  // Under mutex_.
  bool has_news() const { return !items_.empty() || closed_; }
  std::optional<T> pop() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  void close_queue() {
    ready_.ring_if([this] { return !std::exchange(closed_, true); });
  }

  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  bool woken_ = false;
  // Rung for the receiver: an item queued, the close, or a wake.
  Doorbell ready_;
};

}  // namespace detail

// An unbounded multi-producer queue: send never waits; receive waits for an
// item and gives nullopt once the channel is closed and empty.
template <class T>
class UnboundedChannel : public detail::Queue<T> {
 public:
  explicit UnboundedChannel(asio::any_io_executor ex) : detail::Queue<T>(ex) {}

  // False when the channel is closed (the item is dropped).
  bool send(T item) {
    return this->ready_.ring_if([&] {
      if (this->closed_) return false;
      this->items_.push_back(std::move(item));
      return true;
    });
  }

  void close() { this->close_queue(); }

  std::optional<T> try_receive() {
    std::lock_guard lock(this->mutex_);
    return this->pop();
  }

  asio::awaitable<std::optional<T>> receive() {
    std::optional<T> out;
    co_await this->ready_.wait(
        [&] {
          out = this->pop();
          return out.has_value() || this->closed_;
        },
        [this] { return this->has_news(); });
    co_return out;
  }
};

// A queue of at most `capacity` items from any number of senders to one
// receiver. A send waits for room; a send whose wait is cancelled (it lost
// a select) queues nothing, so the sender knows its item did not go.
// close() ends sending only: waiting senders give up, later sends fail, and
// what is queued can still be received.
template <class T>
class BoundedChannel : public detail::Queue<T> {
 public:
  BoundedChannel(std::size_t capacity, asio::any_io_executor ex)
      : detail::Queue<T>(ex), capacity_(capacity), room_(this->mutex_, ex) {}

  // True once the item is queued; false when the channel is closed (the
  // item is dropped). A cancelled wait throws operation_aborted.
  asio::awaitable<bool> send(T item) {
    bool queued = false;
    co_await room_.wait(
        [&] {
          if (this->closed_) return true;
          if (this->items_.size() >= capacity_) return false;
          this->items_.push_back(std::move(item));
          queued = true;
          return true;
        },
        [this] { return this->closed_ || this->items_.size() < capacity_; });
    if (queued) this->ready_.ring();
    co_return queued;
  }

  // Queues the item at once if there is room; a full or closed queue
  // leaves it untouched.
  enum class Offer { queued, full, closed };
  Offer try_send(T& item) {
    Offer offer = Offer::full;
    this->ready_.ring_if([&] {
      if (this->closed_) {
        offer = Offer::closed;
        return false;
      }
      if (this->items_.size() >= capacity_) return false;
      this->items_.push_back(std::move(item));
      offer = Offer::queued;
      return true;
    });
    return offer;
  }

  void close() {
    this->close_queue();
    room_.ring();
  }

  std::optional<T> try_receive() {
    std::optional<T> item;
    room_.ring_if([&] {
      item = this->pop();
      return item.has_value();
    });
    return item;
  }

 private:
  const std::size_t capacity_;
  // Rung for the senders: a place freed, or the close.
  detail::Doorbell room_;
};

}  // namespace quorl::runtime

#pragma once
// The latches between tasks and threads: waits that carry no stream of
// items (for those, see channel.hpp). Each is built on the executor it is
// given; setting one (fire, notify, send, close, a guard's end) never waits
// and may come from any thread, and a latch set before its wait ends that
// wait at once.
//
// One cancellation rule for every wait here: a wait that is cancelled (it
// lost a select, `co_await (latch.wait() || timer)`) throws
// operation_aborted and takes nothing, so a wake-up, a value or the lock it
// was about to get stays for the next wait. Destroying a latch while a task
// waits on it ends that wait with operation_aborted too, touching nothing
// of the latch.
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quorl::runtime {

namespace detail {

// Asio 1.22 cannot instantiate a channel whose only argument is the error
// code: a token carries an int.
using TokenSlot = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

[[noreturn]] inline void throw_aborted() {
  throw asio::system_error(asio::error::operation_aborted);
}

// Waits until `claim` (which takes what the wait ends on, under the latch's
// own lock) succeeds; `is_set` tells, without taking, that it would. The
// latch's state is its own: the slot only wakes waiters, since Asio 1.22's
// channel, once its last waiter is cancelled, refuses to keep a token sent
// while nobody waits. So a set that came before the wait was registered is
// sent again, to this wait, once it is.
template <class Claim, class IsSet>
asio::awaitable<void> wait_for(TokenSlot& slot, Claim claim, IsSet is_set) {
  while (true) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw_aborted();
    if (claim()) co_return;
    // A cancelled wait throws here; so does one whose latch is destroyed
    // under it, which Asio reports as the channel's own cancel.
    try {
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(asio::error_code, int)>(
          [&slot, &is_set](auto handler) {
            slot.async_receive(std::move(handler));
            if (is_set()) slot.try_send(asio::error_code{}, 0);
          },
          asio::use_awaitable);
    } catch (const asio::system_error& e) {
      if (e.code() == asio::experimental::error::channel_cancelled) throw_aborted();
      throw;
    }
  }
}

}  // namespace detail

// A one-way, level-triggered signal: once fired it stays fired, and every
// wait, before or after, ends.
class Signal {
 public:
  explicit Signal(asio::any_io_executor ex) : slot_(std::move(ex), 1) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // True for the call that fired it, false when it was fired already.
  bool fire() {
    if (fired_.exchange(true)) return false;
    slot_.close();  // wakes every waiter; later waits end at once
    return true;
  }

  bool fired() const { return fired_.load(); }

  asio::awaitable<void> wait() {
    if (fired()) co_return;
    auto [ec, unused] =
        co_await slot_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    (void)unused;
    if (ec != asio::experimental::error::channel_closed) detail::throw_aborted();
  }

 private:
  std::atomic<bool> fired_{false};
  detail::TokenSlot slot_;
};

// A wake-up that is remembered while nobody waits: one wait takes it, and
// a notify while one is remembered adds nothing.
class Notify {
 public:
  explicit Notify(asio::any_io_executor ex) : slot_(std::move(ex), 1) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    slot_.try_send(asio::error_code{}, 0);
  }

  asio::awaitable<void> wait() {
    return detail::wait_for(
        slot_,
        [this] {
          std::lock_guard lock(mutex_);
          return std::exchange(set_, false);
        },
        [this] {
          std::lock_guard lock(mutex_);
          return set_;
        });
  }

  // Forgets a remembered wake-up.
  void reset() {
    std::lock_guard lock(mutex_);
    set_ = false;
  }

 private:
  std::mutex mutex_;
  bool set_ = false;
  detail::TokenSlot slot_;
};

// A mutex for tasks: holders may suspend while they hold it, and waiters
// suspend instead of blocking a thread.
class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr) owner_->unlock();
    }

   private:
    AsyncMutex* owner_;
  };

  explicit AsyncMutex(asio::any_io_executor ex) : slot_(std::move(ex), 1) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock() {
    co_await detail::wait_for(
        slot_,
        [this] {
          std::lock_guard lock(mutex_);
          return !std::exchange(locked_, true);
        },
        [this] {
          std::lock_guard lock(mutex_);
          return !locked_;
        });
    co_return Guard(this);
  }

 private:
  void unlock() {
    {
      std::lock_guard lock(mutex_);
      locked_ = false;
    }
    slot_.try_send(asio::error_code{}, 0);
  }

  std::mutex mutex_;
  bool locked_ = false;
  detail::TokenSlot slot_;
};

// A value delivered once. A second send is ignored; receive gives nullopt
// when the sender gave up (close) without a value.
template <class T>
class OneShot {
 public:
  explicit OneShot(asio::any_io_executor ex) : slot_(std::move(ex), 1) {}
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  bool send(T value) { return deliver(std::optional<T>(std::move(value))); }
  void close() { deliver(std::nullopt); }

  asio::awaitable<std::optional<T>> receive() {
    std::optional<T> out;
    co_await detail::wait_for(
        slot_,
        [this, &out] {
          std::lock_guard lock(mutex_);
          if (!ready_) return false;
          out = std::move(*ready_);
          ready_.reset();
          return true;
        },
        [this] {
          std::lock_guard lock(mutex_);
          return ready_.has_value();
        });
    co_return out;
  }

 private:
  bool deliver(std::optional<T> outcome) {
    {
      std::lock_guard lock(mutex_);
      if (done_) return false;
      done_ = true;
      ready_.emplace(std::move(outcome));
    }
    slot_.try_send(asio::error_code{}, 0);
    return true;
  }

  std::mutex mutex_;
  bool done_ = false;
  // What the one receive takes: the value, or nullopt for a close.
  std::optional<std::optional<T>> ready_;
  detail::TokenSlot slot_;
};

}  // namespace quorl::runtime

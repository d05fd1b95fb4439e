#pragma once
// The latches between tasks and threads: waits that carry no stream of
// items (for those, see channel.hpp). Each is built on the executor it is
// given; setting one (fire, notify, send, close, a guard's end) never waits
// and may come from any thread, and a latch set before its wait ends that
// wait at once.
//
// One cancellation rule for every wait here and in channel.hpp: a wait that
// is cancelled (it lost a select, `co_await (latch.wait() || timer)`) throws
// operation_aborted and takes nothing, so a wake-up, a value or the lock it
// was about to get goes to a wait already waiting or stays for the next.
// Destroying a latch while a task waits on it ends that wait with
// operation_aborted too, touching nothing of the latch. The rule lives in
// one place, the doorbell every latch and queue wakes its waiters with
// (doorbell.hpp).
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "runtime/doorbell.hpp"

namespace quorl::runtime {

// A one-way, level-triggered signal: once fired it stays fired, and every
// wait, before or after, ends.
class Signal {
 public:
  explicit Signal(asio::any_io_executor ex) : bell_(mutex_, std::move(ex)) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // True for the call that fired it, false when it was fired already.
  bool fire() {
    return bell_.ring_if([this] { return !fired_.exchange(true); });
  }

  bool fired() const { return fired_.load(); }

  // Each wait that ends wakes the next, so one fire ends them all.
  asio::awaitable<void> wait() {
    if (fired()) co_return;
    co_await bell_.wait([this] { return fired(); }, [this] { return fired(); });
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> fired_{false};
  detail::Doorbell bell_;
};

// A wake-up that is remembered while nobody waits: one wait takes it, and
// a notify while one is remembered adds nothing.
class Notify {
 public:
  explicit Notify(asio::any_io_executor ex) : bell_(mutex_, std::move(ex)) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify() {
    bell_.ring_if([this] {
      set_ = true;
      return true;
    });
  }

  asio::awaitable<void> wait() {
    return bell_.wait([this] { return std::exchange(set_, false); }, [this] { return set_; });
  }

  // Forgets a remembered wake-up.
  void reset() {
    std::lock_guard lock(mutex_);
    set_ = false;
  }

 private:
  std::mutex mutex_;
  bool set_ = false;
  detail::Doorbell bell_;
};

// Lets at most a fixed number of tasks hold it at once; the others suspend
// until one lets go.
class Semaphore {
 public:
  class Guard {
   public:
    explicit Guard(Semaphore* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr) owner_->release();
    }

   private:
    Semaphore* owner_;
  };

  Semaphore(asio::any_io_executor ex, std::size_t slots)
      : free_(slots), bell_(mutex_, std::move(ex)) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  asio::awaitable<Guard> acquire() {
    co_await bell_.wait(
        [this] {
          if (free_ == 0) return false;
          --free_;
          return true;
        },
        [this] { return free_ > 0; });
    co_return Guard(this);
  }

  // How many more holders it lets in now.
  std::size_t available() const {
    std::lock_guard lock(mutex_);
    return free_;
  }

 private:
  void release() {
    bell_.ring_if([this] {
      ++free_;
      return true;
    });
  }

  mutable std::mutex mutex_;
  std::size_t free_;
  detail::Doorbell bell_;
};

// A mutex for tasks: holders may suspend while they hold it, and waiters
// suspend instead of blocking a thread.
class AsyncMutex {
 public:
  using Guard = Semaphore::Guard;

  explicit AsyncMutex(asio::any_io_executor ex) : slot_(std::move(ex), 1) {}

  asio::awaitable<Guard> lock() { return slot_.acquire(); }

 private:
  Semaphore slot_;
};

// A value delivered once. A second send is ignored; receive gives nullopt
// when the sender gave up (close) without a value.
template <class T>
class OneShot {
 public:
  explicit OneShot(asio::any_io_executor ex) : bell_(mutex_, std::move(ex)) {}
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  bool send(T value) { return deliver(std::optional<T>(std::move(value))); }
  void close() { deliver(std::nullopt); }

  asio::awaitable<std::optional<T>> receive() {
    std::optional<T> out;
    co_await bell_.wait(
        [this, &out] {
          if (!ready_) return false;
          out = std::move(*ready_);
          ready_.reset();
          return true;
        },
        [this] { return ready_.has_value(); });
    co_return out;
  }

 private:
  bool deliver(std::optional<T> outcome) {
    return bell_.ring_if([&] {
      if (std::exchange(done_, true)) return false;
      ready_.emplace(std::move(outcome));
      return true;
    });
  }

  std::mutex mutex_;
  bool done_ = false;
  // What the one receive takes: the value, or nullopt for a close.
  std::optional<std::optional<T>> ready_;
  detail::Doorbell bell_;
};

}  // namespace quorl::runtime

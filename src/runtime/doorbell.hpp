#pragma once
// How the latches (sync.hpp) and queues (channel.hpp) wake their waiters;
// not for use outside them.
#include <mutex>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quorl::runtime::detail {

[[noreturn]] inline void throw_aborted() {
  throw asio::system_error(asio::error::operation_aborted);
}

// Wakes the tasks that wait for a change of a latch's or queue's state. The
// state is the owner's own, under the lock it hands the doorbell; the
// doorbell only wakes. Asio 1.22's channel cannot hold more than that: once
// its last waiter is cancelled it drops a token sent while nobody waits, and
// a token given to a wait that is then cancelled is gone with that wait. So
// every wait looks at the state itself, under the lock:
// - before it registers, and again once it is registered, ringing for itself
//   when what it waits for came in between;
// - when it ends, either way, ringing for the next waiter when what it woke
//   for is still there (more items, a fired signal, a closed queue, or what
//   a cancelled wait leaves).
// A ring while nobody waits may leave one stale token; the wait it wakes
// finds nothing to take and waits again.
//
// Destroying the doorbell ends its waits with operation_aborted; those touch
// nothing of their owner on the way out.
class Doorbell {
 public:
  Doorbell(std::mutex& lock, asio::any_io_executor ex) : lock_(lock), slot_(std::move(ex), 1) {}
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  // Runs change under the lock and, when it says it changed what a wait
  // looks for, wakes one waiter. Returns what change said.
  template <class Change>
  bool ring_if(Change change) {
    bool changed = false;
    {
      std::lock_guard lock(lock_);
      changed = change();
    }
    if (changed) ring();
    return changed;
  }

  // Wakes one waiter, for a change already made under the lock.
  void ring() { slot_.try_send(asio::error_code{}, 0); }

  // Ends when claim, under the lock, takes what the wait ends on. ready,
  // under the lock, tells without taking whether claim would. A cancelled
  // wait throws operation_aborted and has taken nothing.
  template <class Claim, class Ready>
  asio::awaitable<void> wait(Claim claim, Ready ready) {
    while (true) {
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        pass_on(ready);
        throw_aborted();
      }
      if (holding(claim)) {
        pass_on(ready);
        co_return;
      }
      try {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(asio::error_code, int)>(
            [this, &ready](auto handler) {
              slot_.async_receive(std::move(handler));
              if (holding(ready)) ring();
            },
            asio::use_awaitable);
      } catch (const asio::system_error& e) {
        // Asio says channel_cancelled both for a cancelled wait, which was
        // given nothing to pass on, and for a doorbell destroyed under it,
        // whose owner is gone: either way this touches nothing.
        if (e.code() == asio::experimental::error::channel_cancelled) throw_aborted();
        throw;
      }
    }
  }

 private:
  template <class F>
  bool holding(F& f) {
    std::lock_guard lock(lock_);
    return f();
  }

  template <class Ready>
  void pass_on(Ready& ready) {
    if (holding(ready)) ring();
  }

  // Asio 1.22 cannot instantiate a channel whose only argument is the error
  // code: a token carries an int.
  std::mutex& lock_;
  asio::experimental::concurrent_channel<void(asio::error_code, int)> slot_;
};

}  // namespace quorl::runtime::detail

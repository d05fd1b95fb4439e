#pragma once
// A one-way, level-triggered signal: once fired it stays fired, and every
// wait, before or after, ends. Fired from any thread; waits are coroutines
// and may be cancelled (a lost race in a select) without losing anything.
#include <atomic>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"

namespace quorl::session {

class Signal {
 public:
  explicit Signal(asio::any_io_executor ex = runtime::Runtime::global().executor())
      : channel_(ex, 1) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // True for the call that fired it, false when it was fired already.
  bool fire() {
    if (fired_.exchange(true)) return false;
    channel_.close();  // wakes every waiter; later waits end at once
    return true;
  }

  bool fired() const { return fired_.load(); }

  asio::awaitable<void> wait() {
    if (fired()) co_return;
    auto [ec, unused] =
        co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)unused;
  }

 private:
  std::atomic<bool> fired_{false};
  asio::experimental::concurrent_channel<void(asio::error_code, int)> channel_;
};

}  // namespace quorl::session

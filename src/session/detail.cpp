/*
 * Implements the shared helpers. emit forwards to a sink that may be absent, and both waits park
 * on a steady_timer bound to the awaiting coroutine's executor.
 */
#include "session/detail.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quorl::session::detail {

void emit(const std::shared_ptr<EventSink>& events, std::string_view name,
          const json::Ordered& payload) {
  // A null sink drops the event silently, so a session without an event sink still runs.
  if (events) events->emit(name, payload);
}

void emit_state(const std::shared_ptr<EventSink>& events, std::string_view word) {
  emit(events, "state-changed", json::Ordered(std::string(word)));
}

long long whole_ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

asio::awaitable<void> never() {
  asio::steady_timer timer(co_await asio::this_coro::executor, Clock::time_point::max());
  // as_tuple hands a cancelled wait back as a value instead of throwing, so when a race cancels
  // this wait it ends quietly.
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> sleep_until(Clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace quorl::session::detail

#pragma once
// The GTK thread is the owner of GLib's default main context. Every GTK, GDK
// and WebKit call happens there; other threads hand work over with post (fire
// and forget, always queued, in order) or call (wait for the value).
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

namespace quorl::ui {

// Queues fn on the default main context; runs in the order posted.
void post(std::function<void()> fn);

// Records the calling thread as the GTK thread (the main thread, before the
// loop runs).
void mark_ui_thread();
// True on the GTK thread.
bool on_ui_thread();

// Runs fn on the GTK thread and waits for its value; inline when already
// there. Never call it from a thread the GTK loop itself waits for.
template <class F>
std::invoke_result_t<F&> call(F fn) {
  using R = std::invoke_result_t<F&>;
  if (on_ui_thread()) return fn();
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  post([promise, fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise->set_value();
      } else {
        promise->set_value(fn());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  return future.get();
}

// The coroutine form: runs fn on the GTK thread and resumes the caller on
// its own executor, without holding a worker thread meanwhile.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run(F fn) {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
          post([&, handler = std::make_shared<decltype(handler)>(std::move(handler))]() mutable {
            try {
              fn();
            } catch (...) {
              error = std::current_exception();
            }
            auto ex = asio::get_associated_executor(*handler);
            asio::post(ex, std::move(*handler));
          });
        },
        asio::use_awaitable);
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> value;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
          post([&, handler = std::make_shared<decltype(handler)>(std::move(handler))]() mutable {
            try {
              value.emplace(fn());
            } catch (...) {
              error = std::current_exception();
            }
            auto ex = asio::get_associated_executor(*handler);
            asio::post(ex, std::move(*handler));
          });
        },
        asio::use_awaitable);
    if (error) std::rethrow_exception(error);
    co_return std::move(*value);
  }
}

}  // namespace quorl::ui

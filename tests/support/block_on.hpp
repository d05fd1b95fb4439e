#pragma once
// Runs a coroutine on the global runtime from a test and waits for its value
// (failing the test instead of hanging when it takes too long).
#include <chrono>
#include <future>
#include <stdexcept>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "runtime/runtime.hpp"

namespace quorl::test {

template <class T>
T block_on(asio::awaitable<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  // The value is handed over from inside the coroutine, so T needs no
  // default constructor.
  auto run = [](asio::awaitable<T> inner,
                std::shared_ptr<std::promise<T>> out) -> asio::awaitable<void> {
    try {
      out->set_value(co_await std::move(inner));
    } catch (...) {
      out->set_exception(std::current_exception());
    }
  };
  asio::co_spawn(runtime::Runtime::global().task_executor(), run(std::move(task), promise),
                 asio::detached);
  if (future.wait_for(timeout) != std::future_status::ready) {
    throw std::runtime_error("the coroutine did not finish in time");
  }
  return future.get();
}

inline void block_on(asio::awaitable<void> task,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto promise = std::make_shared<std::promise<void>>();
  auto future = promise->get_future();
  asio::co_spawn(runtime::Runtime::global().task_executor(), std::move(task),
                 [promise](std::exception_ptr e) {
                   if (e) {
                     promise->set_exception(e);
                   } else {
                     promise->set_value();
                   }
                 });
  if (future.wait_for(timeout) != std::future_status::ready) {
    throw std::runtime_error("the coroutine did not finish in time");
  }
  future.get();
}

}  // namespace quorl::test

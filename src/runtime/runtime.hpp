#pragma once
// The asynchronous runtime: one io_context run by a small fixed set of worker
// threads for coroutines, a separate pool for everything that blocks (child
// processes, synchronous D-Bus walks, typing, the keyring, file writes), and
// one for network requests, so that slow servers never keep the data files
// and the desktop waiting. Its stop ends every request in flight when the
// program ends.
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace quorl::runtime {

class Runtime {
 public:
  Runtime(std::size_t workers, std::size_t blocking_threads,
          std::size_t network_threads = kNetworkThreads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The workers and blocking threads the program runs with.
  static std::size_t default_workers();
  static constexpr std::size_t kBlockingThreads = 16;
  static constexpr std::size_t kNetworkThreads = 16;

  // The runtime whose blocking pool run_blocking uses: the one installed by its
  // owner (the program's, see app::Program), else, in a process that never
  // installed one (unit tests), one started on first use and never
  // destroyed, so that late tasks never meet a dead executor.
  static Runtime& global();
  // Makes this runtime the one global() gives, until uninstall. The owner
  // installs it before its first task, and uninstalls it once it is shut
  // down, before destroying it.
  void install();
  static void uninstall(const Runtime* runtime);

  asio::io_context& io() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  // A fresh strand for one task. Every task runs on its own strand: the
  // branches of a select (`||`) then never run on two workers at once, which
  // Asio's cancellation of the losing branch is not safe against.
  asio::strand<asio::io_context::executor_type> task_executor() {
    return asio::make_strand(io_.get_executor());
  }
  // Each pool starts its threads when it is first asked for: a program
  // that has not yet run anything that blocks or goes to the network has
  // not paid for 32 threads at its start.
  asio::thread_pool& blocking_pool() { return blocking_.get(); }
  asio::thread_pool& network_pool() { return network_.get(); }

  // Requested when the runtime shuts down, once its workers have stopped:
  // every HTTP request in flight ends then (the HTTP client watches it).
  std::stop_token stop_token() const { return stop_.get_token(); }

  // Stops the workers, then requests the stop and joins both pools.
  void shutdown();

 private:
  // A thread pool made on first use. Once stopped, a pool asked for
  // first is made stopped: what is posted to it never runs, as with a pool
  // stopped after it was made.
  class LazyPool {
   public:
    LazyPool(std::size_t threads, const char* name) : threads_(threads), name_(name) {}
    LazyPool(const LazyPool&) = delete;
    LazyPool& operator=(const LazyPool&) = delete;
    asio::thread_pool& get();
    void stop();
    void join();

   private:
    const std::size_t threads_;
    const char* const name_;
    std::mutex mutex_;
    std::atomic<asio::thread_pool*> made_{nullptr};
    std::unique_ptr<asio::thread_pool> pool_;
    bool stopped_ = false;
  };

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  LazyPool blocking_;
  LazyPool network_;
  std::stop_source stop_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

// The text of an escaped exception, for the "... panicked: {}" messages.
std::string describe(std::exception_ptr error);

// Starts a task on a strand of its own on the given executor (see
// task_executor), also when that executor is a strand (a running task's
// own): the new task runs beside it, not after it. The caller keeps no
// handle. An exception that escapes the task is logged under the given
// target and name.
void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string_view name,
           std::string_view log_target = "quorl");

// The stop of the installed runtime; one that never comes in a process
// that installed none.
std::stop_token program_stop();

// Runs f on the pool and resumes on the calling coroutine's executor with
// its value; an exception thrown by f is rethrown here.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_on(asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
          asio::post(pool, [&, handler = std::move(handler)]() mutable {
            try {
              f();
            } catch (...) {
              error = std::current_exception();
            }
            auto ex = asio::get_associated_executor(handler);
            asio::dispatch(ex, std::move(handler));
          });
        },
        asio::use_awaitable);
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> value;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
          asio::post(pool, [&, handler = std::move(handler)]() mutable {
            try {
              value.emplace(f());
            } catch (...) {
              error = std::current_exception();
            }
            auto ex = asio::get_associated_executor(handler);
            asio::dispatch(ex, std::move(handler));
          });
        },
        asio::use_awaitable);
    if (error) std::rethrow_exception(error);
    co_return std::move(*value);
  }
}

// run_on the blocking pool of the installed runtime.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
  return run_on(Runtime::global().blocking_pool(), std::move(f));
}

// run_on the network pool of the installed runtime: for network requests.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_network(F f) {
  return run_on(Runtime::global().network_pool(), std::move(f));
}

// Waits for the given time on the current coroutine's executor.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace quorl::runtime

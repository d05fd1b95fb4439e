#include "runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>

#include "core/log.hpp"

namespace quorl::runtime {

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads, std::size_t network_threads)
    : guard_(asio::make_work_guard(io_)),
      blocking_(blocking_threads, "blocking"),
      network_(network_threads, "network") {
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      // Named, so that what the workers cost shows apart in top and /proc.
      pthread_setname_np(pthread_self(), "runtime");
      while (true) {
        try {
          io_.run();
          return;
        } catch (...) {
          // A handler that throws must not take the worker down with it.
          QLOG_ERROR("quorl", "Runtime worker caught: {}", describe(std::current_exception()));
        }
      }
    });
  }
}

Runtime::~Runtime() {
  shutdown();
}

asio::thread_pool& Runtime::LazyPool::get() {
  if (asio::thread_pool* pool = made_.load(std::memory_order_acquire)) return *pool;
  std::lock_guard lock(mutex_);
  if (!pool_) {
    const std::size_t threads = stopped_ ? 0 : threads_;
    // A thread takes its name from the thread that makes it, which may be
    // gRPC's or GTK's: the pool's are made by one named after the pool.
    std::exception_ptr failed;
    std::thread maker([&] {
      pthread_setname_np(pthread_self(), name_);
      try {
        pool_ = std::make_unique<asio::thread_pool>(threads);
      } catch (...) {
        failed = std::current_exception();
      }
    });
    maker.join();
    if (failed) std::rethrow_exception(failed);
    if (stopped_) pool_->stop();
    made_.store(pool_.get(), std::memory_order_release);
  }
  return *pool_;
}

void Runtime::LazyPool::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  if (pool_) pool_->stop();
}

void Runtime::LazyPool::join() {
  asio::thread_pool* pool = nullptr;
  {
    std::lock_guard lock(mutex_);
    pool = pool_.get();
  }
  if (pool) pool->join();
}

namespace {
std::atomic<Runtime*> installed{nullptr};
}

std::size_t Runtime::default_workers() {
  const std::size_t hw = std::max(2u, std::thread::hardware_concurrency());
  return std::min<std::size_t>(hw, 4);
}

Runtime& Runtime::global() {
  if (Runtime* owned = installed.load()) return *owned;
  static Runtime* fallback = new Runtime(default_workers(), kBlockingThreads);
  return *fallback;
}

void Runtime::install() {
  installed.store(this);
}

void Runtime::uninstall(const Runtime* runtime) {
  auto* expected = const_cast<Runtime*>(runtime);
  installed.compare_exchange_strong(expected, nullptr);
}

std::stop_token program_stop() {
  if (const Runtime* owned = installed.load()) return owned->stop_token();
  return {};
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  // No task is left to act on what the requests answer: a sign-in renewal
  // cut off here changes nothing.
  stop_.request_stop();
  blocking_.stop();
  network_.stop();
  blocking_.join();
  network_.join();
}

std::string describe(std::exception_ptr error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

namespace {

// The executor beneath a strand: a task started from inside another (on its
// strand) gets a strand of its own beside it, never one nested in the
// caller's, which would run the two one after the other.
asio::any_io_executor beneath(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return beneath(strand->get_inner_executor());
  }
  return executor;
}

}  // namespace

void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string_view name,
           std::string_view log_target) {
  asio::co_spawn(
      asio::make_strand(beneath(executor)), std::move(task),
      [name = std::string(name), target = std::string(log_target)](std::exception_ptr e) {
        if (e) QLOG_ERROR(target, "Task {} panicked: {}", name, describe(e));
      });
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace quorl::runtime

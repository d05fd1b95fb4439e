#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/ui.hpp"

namespace quorl::runtime {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Runs a coroutine on the global runtime and waits for its value.
template <class T>
T block_on(asio::awaitable<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(Runtime::global().task_executor(), std::move(task),
                 [&](std::exception_ptr e, T value) {
                   if (e) {
                     promise.set_exception(e);
                   } else {
                     promise.set_value(std::move(value));
                   }
                 });
  return future.get();
}

TEST(Runtime, BlockingJobsRunOffTheWorkersAndPropagateErrors) {
  const auto caller = block_on(
      []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
  const auto job = block_on([]() -> asio::awaitable<std::thread::id> {
    co_return co_await run_blocking([] { return std::this_thread::get_id(); });
  }());
  EXPECT_NE(caller, job);

  const std::string error = block_on([]() -> asio::awaitable<std::string> {
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::exception& e) {
      co_return std::string(e.what());
    }
    co_return std::string("no error");
  }());
  EXPECT_EQ(error, "boom");
}

TEST(Runtime, UnboundedChannelKeepsOrderAcrossThreadsAndEndsOnClose) {
  UnboundedChannel<int> channel;
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) channel.send(t * 1000 + i);
    });
  }
  for (auto& s : senders) s.join();
  channel.close();
  EXPECT_FALSE(channel.send(-1));
  const auto received = block_on([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await channel.receive()) out.push_back(*v);
    co_return out;
  }());
  ASSERT_EQ(received.size(), 4000u);
  std::vector<int> last(4, -1);
  for (int v : received) {  // each sender's items arrive in its order
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
}

TEST(Runtime, ReceiverWakesForALaterSend) {
  UnboundedChannel<std::string> channel;
  std::thread late([&] {
    std::this_thread::sleep_for(50ms);
    channel.send("late");
  });
  const auto value = block_on(channel.receive());
  late.join();
  EXPECT_EQ(value, "late");
}

TEST(Runtime, OneShotDeliversOnceAndCloseGivesNothing) {
  OneShot<int> shot;
  EXPECT_TRUE(shot.send(7));
  EXPECT_FALSE(shot.send(8));
  EXPECT_EQ(block_on(shot.receive()), 7);
  OneShot<int> dropped;
  dropped.close();
  EXPECT_EQ(block_on(dropped.receive()), std::nullopt);
}

TEST(Runtime, SelectWithATimerTimesOut) {
  OneShot<int> never;
  const bool timed_out = block_on([&]() -> asio::awaitable<bool> {
    auto result = co_await (never.receive() || sleep_for(30ms));
    co_return result.index() == 1;
  }());
  EXPECT_TRUE(timed_out);
}

TEST(Ui, PostRunsInOrderOnTheLoopThreadAndCallWaits) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread::id loop_thread;
  std::promise<void> running;
  std::thread owner([&] {
    loop_thread = std::this_thread::get_id();
    g_main_context_push_thread_default(nullptr);
    ui::post([&] { running.set_value(); });
    g_main_loop_run(loop);
  });
  running.get_future().wait();

  std::vector<int> order;
  for (int i = 0; i < 100; ++i) ui::post([&order, i] { order.push_back(i); });
  const auto where = ui::call([] { return std::this_thread::get_id(); });
  EXPECT_EQ(where, loop_thread);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);

  const int from_coroutine = block_on([]() -> asio::awaitable<int> {
    co_return co_await ui::run([] { return ui::on_ui_thread() ? 42 : 0; });
  }());
  EXPECT_EQ(from_coroutine, 42);

  ui::post([loop] { g_main_loop_quit(loop); });
  owner.join();
  g_main_loop_unref(loop);
}

}  // namespace
}  // namespace quorl::runtime

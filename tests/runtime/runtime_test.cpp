/*
 * Tests the runtime: which threads tasks and blocking jobs run on, the naming of pool threads, the
 * ordering, back-pressure, close and select rules of the unbounded, bounded and one-shot channels,
 * and ui dispatch onto a GLib main loop. Each test drives coroutines from the test thread, either
 * with block_on or with spawn plus a std::promise that carries the result back.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>

#include "block_on.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "runtime/ui.hpp"

namespace quorl::runtime {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// The test process's runtime: it installs none of its own, so global() is
// the one made on first use.
asio::any_io_executor executor() {
  return Runtime::global().executor();
}

using quorl::test::block_on;

// The same coroutine runs twice. After install it must see its runtime's worker and blocking pool;
// after uninstall it is spawned on whatever runtime global() now gives and must see neither. This
// shows run_blocking uses the installed runtime's pool.
TEST(Runtime, TasksRunOnTheExecutorTheyAreGivenAndBlockingJobsOnTheInstalledPool) {
  // Whether a task ran on one of own's workers, and its blocking job on
  // own's blocking pool.
  struct Ran {
    bool on_worker = false;
    bool job_on_pool = false;
  };
  auto on_own = [](Runtime* own, std::promise<Ran>* out) -> asio::awaitable<void> {
    Ran ran;
    ran.on_worker = own->executor().running_in_this_thread();
    ran.job_on_pool = co_await run_blocking(
        [own] { return own->blocking_pool().get_executor().running_in_this_thread(); });
    out->set_value(ran);
  };
  Runtime own(1, 1);
  own.install();
  EXPECT_EQ(&Runtime::global(), &own);
  std::promise<Ran> first;
  spawn(own.executor(), on_own(&own, &first), "on own");
  const Ran installed = first.get_future().get();
  EXPECT_TRUE(installed.on_worker);
  EXPECT_TRUE(installed.job_on_pool);

  Runtime::uninstall(&own);
  EXPECT_NE(&Runtime::global(), &own);
  std::promise<Ran> later;
  spawn(Runtime::global().executor(), on_own(&own, &later), "after");
  const Ran uninstalled = later.get_future().get();
  EXPECT_FALSE(uninstalled.on_worker);
  EXPECT_FALSE(uninstalled.job_on_pool);
}

TEST(Runtime, ATaskStartedOnARunningTasksStrandRunsBesideIt) {
  // The first task holds its worker until the second has run: on one strand
  // the second would wait for the first, and the first would wait out its
  // limit and report false.
  Runtime own(2, 1);
  std::promise<void> second_ran;
  std::promise<bool> first_saw_it;
  auto first = [](std::future<void> ran, std::promise<bool>* out) -> asio::awaitable<void> {
    out->set_value(ran.wait_for(std::chrono::seconds(30)) == std::future_status::ready);
    co_return;
  };
  auto second = [](std::promise<void>* ran) -> asio::awaitable<void> {
    ran->set_value();
    co_return;
  };
  // Both a task executor and a strand made fresh over the plain executor are tried; each spawn on
  // either one must still get its own strand.
  for (const asio::any_io_executor& given :
       {asio::any_io_executor(own.task_executor()),
        asio::any_io_executor(asio::make_strand(asio::any_io_executor(own.executor())))}) {
    // Each round needs fresh promises, because a promise can be satisfied only once and give out
    // only one future.
    second_ran = {};
    first_saw_it = {};
    spawn(given, first(second_ran.get_future(), &first_saw_it), "first");
    spawn(given, second(&second_ran), "second");
    EXPECT_TRUE(first_saw_it.get_future().get());
  }
}

TEST(Runtime, BlockingJobsRunOffTheWorkersAndPropagateErrors) {
  const auto caller = block_on(
      []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
  const auto job = block_on([]() -> asio::awaitable<std::thread::id> {
    co_return co_await run_blocking([] { return std::this_thread::get_id(); });
  }());
  // Different ids show that run_blocking moved the job off the thread that ran the coroutine.
  EXPECT_NE(caller, job);

  const std::string error = block_on([]() -> asio::awaitable<std::string> {
    try {
      // An exception thrown by the job is rethrown at the co_await, so an ordinary try/catch in
      // the coroutine catches it.
      co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::exception& e) {
      co_return std::string(e.what());
    }
    co_return std::string("no error");
  }());
  EXPECT_EQ(error, "boom");
}

// The pools start their threads when first asked for, from whatever thread
// asks (gRPC's, GTK's): the threads still carry their pool's name, and a
// pool first asked for after the runtime's end runs nothing.
TEST(Runtime, PoolsMadeOnFirstUseNameTheirThreadsAndAPoolMadeAfterTheEndRunsNothing) {
  Runtime own(1, 2, 2);
  std::string names[2];
  std::thread asker([&] {
    // Gives the asking thread another name, so a pool thread reports "blocking" or "network" only
    // if its pool named it.
    pthread_setname_np(pthread_self(), "someone-else");
    const auto name_of = [](asio::thread_pool& pool) {
      std::promise<std::string> name;
      asio::post(pool, [&name] {
        // Linux thread names are at most 15 characters plus the NUL.
        char buffer[16] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name.set_value(buffer);
      });
      return name.get_future().get();
    };
    names[0] = name_of(own.blocking_pool());
    names[1] = name_of(own.network_pool());
  });
  asker.join();
  EXPECT_EQ(names[0], "blocking");
  EXPECT_EQ(names[1], "network");

  Runtime ended(1, 2, 2);
  // The pool is first asked for only after shutdown, so it runs nothing; join returns and the flag
  // stays false.
  ended.shutdown();
  std::atomic<bool> ran{false};
  asio::post(ended.network_pool(), [&ran] { ran = true; });
  ended.network_pool().join();
  EXPECT_FALSE(ran.load());
}

TEST(Runtime, UnboundedChannelKeepsOrderAcrossThreadsAndEndsOnClose) {
  UnboundedChannel<int> channel(executor());
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      // Each value encodes its sender and position: 2005 is sender 2's item 5. The check below
      // needs each sender's positions to rise strictly from -1.
      for (int i = 0; i < 1000; ++i) channel.send(t * 1000 + i);
    });
  }
  for (auto& s : senders) s.join();
  channel.close();
  // Once the channel is closed, send refuses; the receive loop still drains all 4000 items before
  // receive returns no value.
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
  UnboundedChannel<std::string> channel(executor());
  std::thread late([&] {
    // The delay lets the receiver suspend first, so the wake-up of a waiting receiver is what gets
    // tested.
    std::this_thread::sleep_for(50ms);
    channel.send("late");
  });
  const auto value = block_on(channel.receive());
  late.join();
  EXPECT_EQ(value, "late");
}

TEST(Runtime, BoundedChannelHoldsSendersBackUntilThereIsRoom) {
  BoundedChannel<int> channel(2, executor());
  std::atomic<int> queued{0};
  auto sender = [](BoundedChannel<int>* c, std::atomic<int>* count) -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      const bool sent = co_await c->send(i);
      if (!sent) co_return;
      ++*count;
    }
  };
  spawn(Runtime::global().executor(), sender(&channel, &queued), "sender");
  while (queued.load() < 2) std::this_thread::yield();
  // Full: the third waits for room, whatever the receiver is doing.
  EXPECT_EQ(channel.size(), 2u);
  std::vector<int> received;
  // wait_ready may end without an item for this thread, so try_receive can come back empty and the
  // loop just waits again; the size must never exceed the capacity of 2.
  while (received.size() < 5) {
    block_on(channel.wait_ready());
    if (auto v = channel.try_receive()) received.push_back(*v);
    EXPECT_LE(channel.size(), 2u);
  }
  EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Runtime, ABoundedSendThatLosesASelectQueuesNothing) {
  BoundedChannel<int> channel(1, executor());
  ASSERT_TRUE(block_on(channel.send(1)));
  const auto which = block_on([&]() -> asio::awaitable<std::size_t> {
    // The channel is full, so the timer wins with index 1, and the cancelled send must not leave 2
    // queued.
    auto outcome = co_await (channel.send(2) || sleep_for(20ms));
    co_return outcome.index();
  }());
  EXPECT_EQ(which, 1u);
  EXPECT_EQ(channel.try_receive(), 1);
  EXPECT_EQ(channel.try_receive(), std::nullopt);
  // The given-up wait left the room to the next sender.
  EXPECT_TRUE(block_on(channel.send(3)));
  EXPECT_EQ(channel.try_receive(), 3);
}

TEST(Runtime, ClosingABoundedChannelEndsWaitingSendersAndKeepsWhatIsQueued) {
  BoundedChannel<int> channel(1, executor());
  ASSERT_TRUE(block_on(channel.send(1)));
  std::promise<bool> second;
  auto waiting = [](BoundedChannel<int>* c, std::promise<bool>* out) -> asio::awaitable<void> {
    out->set_value(co_await c->send(2));
  };
  spawn(Runtime::global().executor(), waiting(&channel, &second), "waiting sender");
  // Whether the spawned sender is already waiting or has not yet started, its send must end with
  // false.
  channel.close();
  EXPECT_FALSE(second.get_future().get());
  EXPECT_FALSE(block_on(channel.send(3)));
  // Not finished while an item is still queued; finished only once the last one is taken after
  // close.
  EXPECT_FALSE(channel.finished());
  EXPECT_EQ(channel.try_receive(), 1);
  EXPECT_TRUE(channel.finished());
  block_on(channel.wait_ready());  // ends at once: closed
}

TEST(Runtime, OneShotDeliversOnceAndCloseGivesNothing) {
  OneShot<int> shot(executor());
  EXPECT_TRUE(shot.send(7));
  EXPECT_FALSE(shot.send(8));
  EXPECT_EQ(block_on(shot.receive()), 7);
  OneShot<int> dropped(executor());
  dropped.close();
  EXPECT_EQ(block_on(dropped.receive()), std::nullopt);
}

TEST(Runtime, SelectWithATimerTimesOut) {
  OneShot<int> never(executor());
  const bool timed_out = block_on([&]() -> asio::awaitable<bool> {
    auto result = co_await (never.receive() || sleep_for(30ms));
    co_return result.index() == 1;
  }());
  EXPECT_TRUE(timed_out);
}

// The loop runs on a thread of its own. The first post fulfils running only once the loop
// dispatches it, so the test knows the loop is live before going on.
TEST(Ui, PostRunsInOrderOnTheLoopThreadAndCallWaits) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread::id loop_thread;
  std::promise<void> running;
  std::thread owner([&] {
    loop_thread = std::this_thread::get_id();
    // Pushing the global default context makes it this thread's default, so the loop here
    // dispatches what ui::post queues.
    g_main_context_push_thread_default(nullptr);
    ui::post([&] { running.set_value(); });
    g_main_loop_run(loop);
  });
  running.get_future().wait();

  std::vector<int> order;
  for (int i = 0; i < 100; ++i) ui::post([&order, i] { order.push_back(i); });
  // Posts run in order, and call returns only after its job has run, so all 100 posts are done by
  // then and order can be read without further sync.
  const auto where = ui::call([] { return std::this_thread::get_id(); });
  EXPECT_EQ(where, loop_thread);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);

  const int from_coroutine = block_on([]() -> asio::awaitable<int> {
    co_return co_await ui::run([] { return ui::on_ui_thread() ? 42 : 0; });
  }());
  EXPECT_EQ(from_coroutine, 42);

  // Quitting through a post lets every earlier job run first; the thread is joined before the loop
  // is released.
  ui::post([loop] { g_main_loop_quit(loop); });
  owner.join();
  g_main_loop_unref(loop);
}

}  // namespace
}  // namespace quorl::runtime

// The latches' one cancellation rule: a cancelled wait throws
// operation_aborted and takes nothing; a latch set before or after the wait
// ends it; destroying a latch ends its waiter with operation_aborted.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace quorl::runtime {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// One latch of each kind behind the same three steps: set it, wait for it,
// and wait as a task that reports how its wait ended.
struct Latch {
  std::string name;
  std::function<void()> set;
  std::function<asio::awaitable<void>()> wait;
};

using MakeLatch = std::function<Latch(asio::any_io_executor)>;

// The kinds whose wait takes what was set: a wake-up, the lock, a value.
std::vector<MakeLatch> taking_latches() {
  return {
      [](asio::any_io_executor ex) {
        auto n = std::make_shared<Notify>(ex);
        return Latch{"Notify", [n] { n->notify(); }, [n] { return n->wait(); }};
      },
      [](asio::any_io_executor ex) {
        auto m = std::make_shared<AsyncMutex>(ex);
        // The lock is "set" by letting go of a guard held from the start.
        auto held = std::make_shared<std::optional<AsyncMutex::Guard>>();
        auto taken = std::make_shared<std::promise<void>>();
        asio::co_spawn(
            ex,
            [m, held, taken]() -> asio::awaitable<void> {
              auto guard = co_await m->lock();
              held->emplace(std::move(guard));
              taken->set_value();
            },
            asio::detached);
        taken->get_future().wait();
        return Latch{"AsyncMutex", [held] { held->reset(); },
                     [m]() -> asio::awaitable<void> {
                       auto guard = co_await m->lock();
                       // Held only for the wait: the next wait finds it free.
                     }};
      },
      [](asio::any_io_executor ex) {
        auto shot = std::make_shared<OneShot<int>>(ex);
        return Latch{"OneShot", [shot] { shot->send(5); },
                     [shot]() -> asio::awaitable<void> {
                       auto value = co_await shot->receive();
                       if (value != 5) throw std::runtime_error("wrong value");
                     }};
      },
  };
}

std::vector<MakeLatch> all_latches() {
  auto all = taking_latches();
  all.push_back([](asio::any_io_executor ex) {
    auto s = std::make_shared<Signal>(ex);
    return Latch{"Signal", [s] { s->fire(); }, [s] { return s->wait(); }};
  });
  return all;
}

asio::awaitable<void> ended_at_once() {
  co_return;
}

class Sync : public ::testing::Test {
 protected:
  // Runs a task on the strand and waits for its value.
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(strand_, std::move(task), asio::use_future).get();
  }

  // The wait, with a generous limit so that a wait that never ends fails
  // the test instead of hanging it. True when the wait ended first.
  bool ends(const Latch& latch) {
    return run([&]() -> asio::awaitable<bool> {
      auto waited = latch.wait();
      auto limit = sleep_for(20s);
      auto outcome = co_await (std::move(waited) || std::move(limit));
      co_return outcome.index() == 0;
    }());
  }

  Runtime runtime_{2, 1};
  asio::strand<asio::io_context::executor_type> strand_ = runtime_.task_executor();
};

TEST_F(Sync, ALatchSetBeforeOrAfterTheWaitStartsEndsIt) {
  for (const auto& make : all_latches()) {
    const Latch before = make(strand_);
    before.set();
    EXPECT_TRUE(ends(before)) << before.name;

    const Latch after = make(strand_);
    // Set from another thread once the wait is under way.
    std::promise<void> waiting;
    auto ended = asio::co_spawn(
        strand_,
        [&]() -> asio::awaitable<void> {
          asio::post(strand_, [&] { waiting.set_value(); });
          co_await after.wait();
        },
        asio::use_future);
    waiting.get_future().wait();
    std::thread([&] { after.set(); }).join();
    EXPECT_NO_THROW(ended.get()) << after.name;
  }
}

TEST_F(Sync, AWaitThatLosesASelectThrowsAbortedAndLeavesNothingBehind) {
  for (const auto& make : all_latches()) {
    const Latch latch = make(strand_);
    const auto lost = run([&]() -> asio::awaitable<std::size_t> {
      auto waited = latch.wait();
      auto at_once = ended_at_once();
      auto outcome = co_await (std::move(waited) || std::move(at_once));
      co_return outcome.index();
    }());
    EXPECT_EQ(lost, 1u) << latch.name;
    // No cancelled waiter is left to take what comes next.
    latch.set();
    EXPECT_TRUE(ends(latch)) << latch.name;
  }
}

TEST_F(Sync, AWaitCancelledAfterItWasGivenWhatWasSetHandsItOn) {
  for (const auto& make : taking_latches()) {
    const Latch latch = make(strand_);
    asio::cancellation_signal cancel;
    std::promise<std::string> how;
    asio::co_spawn(
        strand_,
        [&]() -> asio::awaitable<void> {
          try {
            co_await latch.wait();
            how.set_value("ended");
          } catch (const asio::system_error& e) {
            how.set_value(e.code() == asio::error::operation_aborted ? "aborted" : e.what());
          }
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    // The wait is under way; in one step on its strand it is given what is
    // set and cancelled before it can resume.
    asio::post(strand_, [&] {
      latch.set();
      cancel.emit(asio::cancellation_type::terminal);
    });
    EXPECT_EQ(how.get_future().get(), "aborted") << latch.name;
    EXPECT_TRUE(ends(latch)) << latch.name;
  }
}

TEST_F(Sync, DestroyingALatchEndsItsWaiterWithAborted) {
  // A latch owned here alone, so that the test can destroy it under the
  // waiter; the waiter sees only its wait.
  struct Owned {
    std::unique_ptr<Notify> notify;
    std::unique_ptr<Signal> signal;
    std::unique_ptr<OneShot<int>> shot;
  };
  const std::vector<std::pair<std::string, std::function<asio::awaitable<void>(Owned&)>>> kinds = {
      {"Notify", [](Owned& o) { return o.notify->wait(); }},
      {"Signal", [](Owned& o) { return o.signal->wait(); }},
      {"OneShot", [](Owned& o) -> asio::awaitable<void> { (void)co_await o.shot->receive(); }},
  };
  for (const auto& [name, wait] : kinds) {
    Owned owned{std::make_unique<Notify>(strand_), std::make_unique<Signal>(strand_),
                std::make_unique<OneShot<int>>(strand_)};
    std::promise<std::string> how;
    asio::co_spawn(
        strand_,
        [&]() -> asio::awaitable<void> {
          try {
            co_await wait(owned);
            how.set_value("ended");
          } catch (const asio::system_error& e) {
            how.set_value(e.code() == asio::error::operation_aborted ? "aborted" : e.what());
          }
        },
        asio::detached);
    // After the waiter has suspended on the strand.
    asio::post(strand_, [&] { owned = Owned{}; });
    EXPECT_EQ(how.get_future().get(), "aborted") << name;
  }
}

}  // namespace
}  // namespace quorl::runtime

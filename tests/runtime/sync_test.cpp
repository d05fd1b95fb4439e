// The latches' and queues' one cancellation rule: a cancelled wait throws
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

#include "runtime/channel.hpp"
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

// A latch set by sending 5, whose wait must receive it.
template <class Receiver>
Latch receiving_five(std::string name, std::shared_ptr<Receiver> receiver) {
  return Latch{std::move(name), [receiver] { receiver->send(5); },
               [receiver]() -> asio::awaitable<void> {
                 auto value = co_await receiver->receive();
                 if (value != 5) throw std::runtime_error("wrong value");
               }};
}

// A lock or a semaphore whose every slot is held from the start: it is
// "set" by letting go of one guard, and its wait takes a slot, held only for
// the wait, so that the next wait finds it free.
Latch held_from_the_start(std::string name, asio::any_io_executor ex, int slots,
                          std::function<asio::awaitable<Semaphore::Guard>()> take) {
  // The guards go before the lock they hold, whatever order the latch's
  // steps are let go in.
  struct Held {
    std::function<asio::awaitable<Semaphore::Guard>()> take;
    std::vector<Semaphore::Guard> guards;
  };
  auto held = std::make_shared<Held>(Held{take, {}});
  for (int i = 0; i < slots; ++i) {
    auto taken = asio::co_spawn(
        ex,
        [take, held]() -> asio::awaitable<void> {
          auto guard = co_await take();
          held->guards.push_back(std::move(guard));
        },
        asio::use_future);
    taken.get();
  }
  return Latch{std::move(name), [held] { held->guards.pop_back(); },
               [take]() -> asio::awaitable<void> { auto guard = co_await take(); }};
}

// The kinds whose wait takes what was set: a wake-up, the lock, a value,
// a queued item, a place in a full queue.
std::vector<MakeLatch> taking_latches() {
  return {
      [](asio::any_io_executor ex) {
        auto n = std::make_shared<Notify>(ex);
        return Latch{"Notify", [n] { n->notify(); }, [n] { return n->wait(); }};
      },
      [](asio::any_io_executor ex) {
        auto m = std::make_shared<AsyncMutex>(ex);
        return held_from_the_start("AsyncMutex", ex, 1, [m] { return m->lock(); });
      },
      [](asio::any_io_executor ex) {
        auto slots = std::make_shared<Semaphore>(ex, 2);
        return held_from_the_start("Semaphore", ex, 2, [slots] { return slots->acquire(); });
      },
      [](asio::any_io_executor ex) {
        return receiving_five("OneShot", std::make_shared<OneShot<int>>(ex));
      },
      [](asio::any_io_executor ex) {
        return receiving_five("UnboundedChannel", std::make_shared<UnboundedChannel<int>>(ex));
      },
      [](asio::any_io_executor ex) {
        auto queue = std::make_shared<UnboundedChannel<int>>(ex);
        return Latch{"UnboundedChannel wake", [queue] { queue->wake_receiver(); },
                     [queue] { return queue->wait_ready_or_woken(); }};
      },
      [](asio::any_io_executor ex) {
        // Full from the start: it is "set" by taking an item, which frees a
        // place, and its wait is a send that queues one.
        auto queue = std::make_shared<BoundedChannel<int>>(1, ex);
        auto filled = asio::co_spawn(ex, queue->send(1), asio::use_future);
        if (!filled.get()) throw std::runtime_error("not queued");
        return Latch{"BoundedChannel send",
                     [queue] {
                       if (queue->try_receive() == std::nullopt)
                         throw std::runtime_error("nothing queued");
                     },
                     [queue]() -> asio::awaitable<void> {
                       if (!co_await queue->send(2)) throw std::runtime_error("not queued");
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
  all.push_back([](asio::any_io_executor ex) {
    auto queue = std::make_shared<UnboundedChannel<int>>(ex);
    return Latch{"UnboundedChannel wait_ready", [queue] { queue->send(5); },
                 [queue] { return queue->wait_ready(); }};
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
    // How each of two waits ended: the first is given what is set, the
    // second waits behind it. Each wait owns what it uses, so that one left
    // waiting by a fault outlives the test instead of failing under it.
    using How = std::shared_ptr<std::promise<std::string>>;
    auto wait_reporting = [](Latch waited_on, How how) -> asio::awaitable<void> {
      try {
        co_await waited_on.wait();
        how->set_value("ended");
      } catch (const asio::system_error& e) {
        how->set_value(e.code() == asio::error::operation_aborted ? "aborted" : e.what());
      }
    };
    asio::cancellation_signal cancel;
    auto first = std::make_shared<std::promise<std::string>>();
    auto second = std::make_shared<std::promise<std::string>>();
    asio::co_spawn(strand_, wait_reporting(latch, first),
                   asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    asio::co_spawn(strand_, wait_reporting(latch, second), asio::detached);
    // Both waits are under way; in one step on their strand the first is
    // given what is set and cancelled before it can resume.
    asio::post(strand_, [&] {
      latch.set();
      cancel.emit(asio::cancellation_type::terminal);
    });
    EXPECT_EQ(first->get_future().get(), "aborted") << latch.name;
    auto next = second->get_future();
    ASSERT_EQ(next.wait_for(20s), std::future_status::ready) << latch.name;
    EXPECT_EQ(next.get(), "ended") << latch.name;
  }
}

TEST_F(Sync, AFiredSignalOrAClosedQueueEndsEveryWaiter) {
  struct Kind {
    std::string name;
    std::function<void()> set;
    std::function<asio::awaitable<void>()> wait;
  };
  auto signal = std::make_shared<Signal>(strand_);
  auto queue = std::make_shared<UnboundedChannel<int>>(strand_);
  auto full = std::make_shared<BoundedChannel<int>>(1, strand_);
  ASSERT_TRUE(run(full->send(1)));
  const std::vector<Kind> kinds = {
      {"Signal", [signal] { signal->fire(); }, [signal] { return signal->wait(); }},
      {"UnboundedChannel", [queue] { queue->close(); },
       [queue]() -> asio::awaitable<void> {
         if (co_await queue->receive()) throw std::runtime_error("an item from nowhere");
       }},
      {"BoundedChannel", [full] { full->close(); },
       [full]() -> asio::awaitable<void> {
         if (co_await full->send(2)) throw std::runtime_error("queued after close");
       }},
  };
  for (const auto& kind : kinds) {
    std::vector<std::future<void>> waits;
    for (int i = 0; i < 3; ++i)
      waits.push_back(asio::co_spawn(strand_, kind.wait(), asio::use_future));
    // After every wait has suspended on the strand.
    asio::post(strand_, kind.set);
    for (auto& wait : waits) {
      ASSERT_EQ(wait.wait_for(20s), std::future_status::ready) << kind.name;
      EXPECT_NO_THROW(wait.get()) << kind.name;
    }
  }
}

TEST_F(Sync, AWakeIsTakenByOneWaitAndAnItemEndsEveryWaitForIt) {
  auto queue = std::make_shared<UnboundedChannel<int>>(strand_);
  const Latch woken{"wake", [queue] { queue->wake_receiver(); },
                    [queue] { return queue->wait_ready_or_woken(); }};
  woken.set();
  EXPECT_TRUE(ends(woken));
  // Taken: the next wait waits for news again.
  const auto lost = run([&]() -> asio::awaitable<std::size_t> {
    auto waited = queue->wait_ready_or_woken();
    auto at_once = ended_at_once();
    auto outcome = co_await (std::move(waited) || std::move(at_once));
    co_return outcome.index();
  }());
  EXPECT_EQ(lost, 1u);
  // An item is news until it is taken.
  queue->send(1);
  EXPECT_TRUE(ends(woken));
  EXPECT_TRUE(ends(woken));
  EXPECT_EQ(queue->try_receive(), 1);
}

TEST_F(Sync, ASendWithoutWaitingQueuesOnlyWhileThereIsRoom) {
  using Offer = BoundedChannel<int>::Offer;
  BoundedChannel<int> queue(1, strand_);
  int first = 1;
  int second = 2;
  EXPECT_EQ(queue.try_send(first), Offer::queued);
  EXPECT_EQ(queue.try_send(second), Offer::full);
  EXPECT_EQ(queue.try_receive(), 1);
  EXPECT_EQ(queue.try_send(second), Offer::queued);
  queue.close();
  int third = 3;
  EXPECT_EQ(queue.try_send(third), Offer::closed);
  EXPECT_EQ(queue.try_receive(), 2);
  EXPECT_EQ(queue.try_receive(), std::nullopt);
}

TEST_F(Sync, DestroyingALatchEndsItsWaiterWithAborted) {
  // A latch owned here alone, so that the test can destroy it under the
  // waiter; the waiter sees only its wait.
  struct Owned {
    std::unique_ptr<Notify> notify;
    std::unique_ptr<Signal> signal;
    std::unique_ptr<OneShot<int>> shot;
    std::unique_ptr<UnboundedChannel<int>> queue;
  };
  const std::vector<std::pair<std::string, std::function<asio::awaitable<void>(Owned&)>>> kinds = {
      {"Notify", [](Owned& o) { return o.notify->wait(); }},
      {"Signal", [](Owned& o) { return o.signal->wait(); }},
      {"OneShot", [](Owned& o) -> asio::awaitable<void> { (void)co_await o.shot->receive(); }},
      {"UnboundedChannel",
       [](Owned& o) -> asio::awaitable<void> { (void)co_await o.queue->receive(); }},
  };
  for (const auto& [name, wait] : kinds) {
    Owned owned{std::make_unique<Notify>(strand_), std::make_unique<Signal>(strand_),
                std::make_unique<OneShot<int>>(strand_),
                std::make_unique<UnboundedChannel<int>>(strand_)};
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

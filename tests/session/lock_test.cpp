// The session lock on its own: who holds it after a take-over, which
// session a stop reaches, and that an old session's release or stop never
// touches a newer one.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "fakes.hpp"
#include "session/lock.hpp"
#include "test_support.hpp"

namespace quorl::session::test {
namespace {

// The lock with the tickets it forced out.
struct LockRig {
  explicit LockRig(int polls = 20)
      : lock(1ms, polls, [this](const SessionTicket& ticket) {
          std::lock_guard guard(mutex);
          forced.push_back(ticket);
        }) {}
  std::vector<SessionTicket> forced_out() {
    std::lock_guard guard(mutex);
    return forced;
  }
  SessionTicket take() {
    auto taken = block_on(lock.acquire(lock.reserve()));
    EXPECT_TRUE(taken.has_value());
    return taken ? *taken : nullptr;
  }

  std::mutex mutex;
  std::vector<SessionTicket> forced;
  SessionLock lock;
};

// Lets go of the lock when its session's result wait is cancelled.
asio::awaitable<void> let_go_on_cancel(SessionLock& lock, SessionTicket ticket) {
  co_await ticket->cancel.wait();
  lock.release(ticket, /*forced=*/false);
}

TEST(SessionLock, ATakeOverWaitsForTheHolderAndForcesItOutOnlyWhenItHoldsOn) {
  for (const bool lets_go : {true, false}) {
    SCOPED_TRACE(lets_go ? "the holder lets go" : "the holder holds on");
    LockRig rig;
    const SessionTicket old = rig.take();
    if (lets_go) runtime::spawn(executor(), let_go_on_cancel(rig.lock, old), "test let go");
    const SessionTicket now = rig.take();

    ASSERT_TRUE(now);
    EXPECT_TRUE(rig.lock.holds(now));
    EXPECT_FALSE(rig.lock.holds(old));
    EXPECT_TRUE(rig.lock.held());
    EXPECT_TRUE(old->cancel.fired());
    EXPECT_EQ(old->superseded.fired(), !lets_go);
    EXPECT_EQ(rig.forced_out(),
              lets_go ? std::vector<SessionTicket>{} : std::vector<SessionTicket>{old});
    EXPECT_FALSE(now->cancel.fired() || now->superseded.fired() || now->stop.fired());
  }
}

TEST(SessionLock, AnOldSessionsReleaseAndStopNeverReachTheNewHolder) {
  LockRig rig(/*polls=*/1);
  const SessionTicket old = rig.take();
  const SessionTicket now = rig.take();  // forced: old held on

  EXPECT_FALSE(rig.lock.release(old, /*forced=*/false).has_value());
  EXPECT_TRUE(rig.lock.holds(now));
  EXPECT_EQ(rig.lock.stop(old->generation), SessionLock::Stop::Dropped);
  EXPECT_FALSE(now->stop.fired());
  EXPECT_FALSE(rig.lock.register_task(old));
  EXPECT_TRUE(rig.lock.register_task(now));
  EXPECT_FALSE(rig.lock.register_task(now));  // once only
  bool ran = false;
  EXPECT_FALSE(rig.lock.while_holding(old, [&] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(rig.lock.while_holding(now, [&] { ran = true; }));
  EXPECT_TRUE(ran);

  const auto released = rig.lock.release(now, /*forced=*/false);
  ASSERT_TRUE(released.has_value());
  EXPECT_TRUE(released->latest);
  EXPECT_FALSE(rig.lock.held());
  EXPECT_FALSE(now->superseded.fired());
}

TEST(SessionLock, AStopReachesItsOwnSessionWhetherItRunsOrIsStillStarting) {
  LockRig rig;
  const SessionTicket running = rig.take();
  EXPECT_EQ(rig.lock.stop(running->generation), SessionLock::Stop::Sent);
  EXPECT_TRUE(running->stop.fired());
  EXPECT_EQ(rig.lock.stop(running->generation), SessionLock::Stop::Repeated);
  EXPECT_EQ(rig.lock.stop(running->generation + 100), SessionLock::Stop::Dropped);
  rig.lock.release(running, false);

  // A stop for a start still waiting for the lock is kept for it.
  const auto pending = rig.lock.reserve();
  EXPECT_EQ(rig.lock.stop(pending), SessionLock::Stop::Remembered);
  auto taken = block_on(rig.lock.acquire(pending));
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE((*taken)->stop.fired());
  rig.lock.release(*taken, false);

  // ... and dropped with a start given up, or by a newer start's clean slate.
  const auto given_up = rig.lock.reserve();
  rig.lock.stop(given_up);
  rig.lock.abandon(given_up);
  const auto older = rig.lock.reserve();
  rig.lock.stop(older);
  const auto newer = rig.lock.reserve();
  rig.lock.stop(newer);
  rig.lock.discard_stops_before(newer);
  for (const auto generation : {given_up, older}) {
    auto late = block_on(rig.lock.acquire(generation));
    ASSERT_TRUE(late.has_value());
    EXPECT_FALSE((*late)->stop.fired()) << generation;
    rig.lock.release(*late, false);
  }
  auto kept = block_on(rig.lock.acquire(newer));
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE((*kept)->stop.fired());
}

TEST(SessionLock, AReleaseTellsWhetherANewerSessionWasAskedForMeanwhile) {
  LockRig rig;
  const SessionTicket first = rig.take();
  const auto next = rig.lock.reserve();
  const auto released = rig.lock.release(first, false);
  ASSERT_TRUE(released.has_value());
  EXPECT_FALSE(released->latest);  // the keys held now are the next session's

  // A start given up leaves later stops to the session that still runs.
  const SessionTicket running = block_on(rig.lock.acquire(next)).value();
  const auto abandoned = rig.lock.reserve();
  EXPECT_EQ(rig.lock.latest(), abandoned);
  rig.lock.abandon(abandoned);
  EXPECT_EQ(rig.lock.latest(), running->generation);
}

asio::awaitable<Result<SessionTicket>> acquire_in(SessionLock& lock, std::uint64_t generation) {
  co_return co_await lock.acquire(generation);
}

TEST(SessionLock, OfTwoTakeOversAtOnceOneGetsTheLockAndTheOtherNothing) {
  // Both find the holder and wait for it; it lets go only once both wait,
  // so that neither can find the other's new session instead.
  quorl::test::LogCapture log;
  LockRig rig(/*polls=*/1'000'000);
  const SessionTicket held = rig.take();
  const auto a_generation = rig.lock.reserve();
  const auto b_generation = rig.lock.reserve();
  auto a =
      std::async(std::launch::async, [&] { return block_on(acquire_in(rig.lock, a_generation)); });
  auto b =
      std::async(std::launch::async, [&] { return block_on(acquire_in(rig.lock, b_generation)); });
  ASSERT_TRUE(wait_until([&] {
    const auto messages = log.messages();
    return std::count(messages.begin(), messages.end(), "Session already active - cancelling") == 2;
  }));
  rig.lock.release(held, false);
  const auto got_a = a.get();
  const auto got_b = b.get();

  ASSERT_NE(got_a.has_value(), got_b.has_value());
  EXPECT_EQ(got_a ? got_b.error() : got_a.error(), "Session lock unavailable");
  EXPECT_TRUE(rig.lock.holds(got_a ? *got_a : *got_b));
  EXPECT_TRUE(rig.forced_out().empty());
  // The loser's generation is given up: a stop for it is dropped.
  const auto loser = got_a ? b_generation : a_generation;
  EXPECT_EQ(rig.lock.stop(loser), SessionLock::Stop::Dropped);
}

}  // namespace
}  // namespace quorl::session::test

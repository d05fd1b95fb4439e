/*
 * Implements the session lock's generation bookkeeping and hand-over between sessions. reserve
 * hands out rising generations and marks them pending, and acquire turns a pending generation into
 * the holder, first cancelling and, if needed, force-releasing an older holder. stop either fires
 * the holder's stop signal, parks the stop in deferred_stops_ until acquire takes the lock, or
 * drops it. Everything except held_ is guarded by mutex_, and signals and the forced_out_ callback
 * are fired only after the mutex is let go.
 */
#include "session/lock.hpp"

#include <utility>

#include <asio/this_coro.hpp>

#include "core/log.hpp"
#include "runtime/runtime.hpp"

namespace quorl::session {

namespace {
constexpr const char* kLog = "quorl";
}  // namespace

SessionLock::SessionLock(Duration poll, int polls,
                         std::function<void(const SessionTicket&)> forced_out)
    : poll_(poll), polls_(polls), forced_out_(std::move(forced_out)) {}

std::uint64_t SessionLock::reserve() {
  std::lock_guard lock(mutex_);
  // Pre-increment makes the first generation 1, so latest() returning 0 means nothing has been
  // asked for.
  const std::uint64_t generation = ++counter_;
  latest_ = generation;
  pending_starts_.insert(generation);
  return generation;
}

std::uint64_t SessionLock::latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

void SessionLock::abandon(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  pending_starts_.erase(generation);
  deferred_stops_.erase(generation);
  // Falling back to the holder keeps release reporting latest for it: holder 3, reserve gives 4,
  // abandon(4) sets latest_ back to 3.
  if (latest_ == generation && holder_) latest_ = holder_->generation;
}

bool SessionLock::holds(const SessionTicket& ticket) const {
  std::lock_guard lock(mutex_);
  return ticket && holder_ == ticket;
}

asio::awaitable<Result<SessionTicket>> SessionLock::acquire(std::uint64_t generation) {
  SessionTicket running;
  {
    std::lock_guard lock(mutex_);
    running = holder_;
  }
  if (running) {
    QLOG_INFO(kLog, "Session already active - cancelling");
    running->cancel.fire();
    // Waits at most polls_ times poll_ and leaves early once the old holder has released; with
    // polls_ 0 it goes straight to the forced release.
    for (int i = 0; i < polls_; ++i) {
      co_await runtime::sleep_for(poll_);
      if (!holds(running)) break;
    }
    if (holds(running)) {
      QLOG_WARN(kLog, "Force-cleaning stale session");
      // Another start may have forced it out meanwhile: that one tells it.
      if (release(running, /*forced=*/true) && forced_out_) forced_out_(running);
    }
  }

  // The session's latches wake it on the executor it starts on.
  auto ticket = std::make_shared<SessionControl>(generation, co_await asio::this_coro::executor);
  bool stop_waiting = false;
  {
    std::lock_guard lock(mutex_);
    // Another start may have taken the lock while this one slept; then this ticket is dropped and
    // the start fails.
    if (!holder_) {
      holder_ = ticket;
      held_.store(true);
      pending_starts_.erase(generation);
      // A stop that arrived while this start was pending is taken over here and fired below,
      // outside the mutex.
      stop_waiting = deferred_stops_.erase(generation) > 0;
    } else {
      ticket.reset();
    }
  }
  if (!ticket) {
    QLOG_WARN(kLog, "Failed to acquire session lock after cleanup");
    // Clears the pending mark and resets latest_ so later stops reach the session that still runs.
    abandon(generation);
    co_return fail("Session lock unavailable");
  }
  if (stop_waiting) ticket->stop.fire();
  co_return ticket;
}

std::optional<SessionLock::Released> SessionLock::release(const SessionTicket& ticket,
                                                          bool forced) {
  Released released;
  {
    std::lock_guard lock(mutex_);
    if (!ticket || holder_ != ticket) return std::nullopt;
    holder_.reset();
    held_.store(false);
    // True only when no newer generation was reserved since this ticket's, or a newer one was
    // abandoned.
    released.latest = latest_ == ticket->generation;
  }
  if (forced) ticket->superseded.fire();
  return released;
}

bool SessionLock::register_task(const SessionTicket& ticket) {
  std::lock_guard lock(mutex_);
  // exchange returns the old flag, so only the first call for a holding ticket answers true.
  return ticket && holder_ == ticket && !ticket->registered.exchange(true);
}

SessionLock::Stop SessionLock::stop(std::uint64_t generation) {
  SessionTicket target;
  {
    std::lock_guard lock(mutex_);
    if (holder_ && holder_->generation == generation) {
      target = holder_;
    } else if (pending_starts_.contains(generation)) {
      deferred_stops_.insert(generation);
      return Stop::Remembered;
    } else {
      return Stop::Dropped;
    }
  }
  // The signal's own fire result separates a first stop (Sent) from a repeated one.
  return target->stop.fire() ? Stop::Sent : Stop::Repeated;
}

void SessionLock::discard_stops_before(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // Deferred stops older than the given generation can no longer reach a start, so they are
  // pruned.
  std::erase_if(deferred_stops_, [&](std::uint64_t g) { return g < generation; });
}

}  // namespace quorl::session

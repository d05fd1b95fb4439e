#pragma once
// The session lock: at most one session holds it, and every session has a
// generation number.
//
// A generation is given when a session's start is asked for (the hotkey
// action loop gives it when it reads the start action, a page command when
// it is called). Whatever is made for a session carries that number: its
// stop (a key release, the tray, a page), the cancel of its result wait,
// its capture's stop, its release and the key reset of that release. So an
// old session can never stop, cancel, close the microphone of, or release
// the lock of a newer one, and a stop made for a session that never started
// is dropped with that start.
//
// A start that finds the lock held cancels the holder's result wait, waits
// up to `polls` x `poll` for the holder to let go, and then takes the lock
// by force: the old session is told it was superseded, ends its streaming
// at once, releases its microphone and stream, and delivers and emits
// nothing more.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <asio/awaitable.hpp>

#include "core/result.hpp"
#include "runtime/sync.hpp"
#include "session/types.hpp"

namespace quorl::session {

using runtime::Signal;

// The shared state of one session between its start, its task and the
// stops, cancels and releases made for it.
struct SessionControl {
  SessionControl(std::uint64_t gen, const asio::any_io_executor& ex)
      : generation(gen), stop(ex), cancel(ex), superseded(ex), focus_done(ex) {}
  const std::uint64_t generation;
  Signal stop;        // a stop made for this session
  Signal cancel;      // a newer start: ends the result wait
  Signal superseded;  // a newer start took the lock by force
  Signal focus_done;  // the start's focus check has ended
  std::atomic<bool> has_focus_task{false};
  std::atomic<bool> no_editable_field{false};
  std::atomic<bool> registered{false};
  std::atomic<bool> failed{false};  // "gateway-error" was sent for it
};
using SessionTicket = std::shared_ptr<SessionControl>;

class SessionLock {
 public:
  // `forced_out` runs for a holder that a start took the lock from by
  // force, once it has let go and has been told it was superseded.
  SessionLock(Duration poll, int polls, std::function<void(const SessionTicket&)> forced_out);
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

  // --- generations
  // A new session is asked for: the generation its start and stops carry.
  std::uint64_t reserve();
  // The most recently asked-for session (0: none yet).
  std::uint64_t latest() const;
  // The start of that session was given up; a stop remembered for it is
  // dropped, and later stops go to the session that still runs.
  void abandon(std::uint64_t generation);

  // --- the lock
  // "Session lock unavailable" when another start won the lock. A stop
  // remembered for this generation reaches the new ticket at once.
  asio::awaitable<Result<SessionTicket>> acquire(std::uint64_t generation);
  bool held() const { return held_.load(); }
  // The same as a flag that lives as long as the lock.
  const std::atomic<bool>& held_flag() const { return held_; }
  bool holds(const SessionTicket& ticket) const;
  // The holder lets go. Absent when the ticket no longer holds the lock (a
  // newer session took it, and that one's start released it); otherwise
  // whether it was the latest asked-for session, so that the keys held now
  // are its own. A forced release tells the holder it was superseded.
  struct Released {
    bool latest = false;
  };
  std::optional<Released> release(const SessionTicket& ticket, bool forced);
  // Once per ticket while it holds the lock: its session task may run.
  bool register_task(const SessionTicket& ticket);
  // Runs `fn` while the ticket holds the lock, the lock kept meanwhile, so
  // what it records belongs to the holder only; false when it does not.
  template <class F>
  bool while_holding(const SessionTicket& ticket, F&& fn) const {
    std::lock_guard lock(mutex_);
    if (!ticket || holder_ != ticket) return false;
    fn();
    return true;
  }

  // --- stops
  enum class Stop {
    Sent,        // the running session was told
    Repeated,    // it had been told already
    Remembered,  // its start is pending: the stop waits for it
    Dropped,     // it has ended or never started
  };
  Stop stop(std::uint64_t generation);
  // Drops the stops remembered for sessions asked for before this one.
  void discard_stops_before(std::uint64_t generation);

 private:
  const Duration poll_;
  const int polls_;
  const std::function<void(const SessionTicket&)> forced_out_;
  std::atomic<bool> held_{false};
  // Everything below is guarded by mutex_, held only for a copy or a swap.
  mutable std::mutex mutex_;
  std::uint64_t counter_ = 0;
  std::uint64_t latest_ = 0;
  std::set<std::uint64_t> pending_starts_;  // asked for, lock not yet taken
  std::set<std::uint64_t> deferred_stops_;  // stops made for pending starts
  SessionTicket holder_;
};

}  // namespace quorl::session

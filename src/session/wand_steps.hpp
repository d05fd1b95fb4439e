#pragma once
// The steps of a session start that the wand start (wand.hpp) is made of.
// The engine hands them to the wand start it has registered and to nothing
// else, so the rest of the program sees the facade (engine.hpp) alone.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/result.hpp"
#include "session/lock.hpp"
#include "session/ports.hpp"
#include "session/types.hpp"

namespace quorl::session {

class WandSteps {
 public:
  // Closes a response window left open, then takes the lock; "Session lock
  // unavailable" when another start won it.
  virtual asio::awaitable<Result<SessionTicket>> acquire_session_lock(std::uint64_t generation) = 0;
  // Drops stops remembered for sessions asked for before this one.
  virtual void discard_stale_stops(const SessionTicket& ticket) = 0;
  // Starts the focus check beside the session, forgetting the previous
  // check's terminal hint; `log_prefix` opens its log lines.
  virtual void start_focus_check(const SessionTicket& ticket, std::string log_prefix) = 0;
  // Whether the focus check of this session found a terminal; none while it
  // runs, or when the session no longer holds the lock.
  virtual std::optional<bool> terminal_hint(const SessionTicket& ticket) const = 0;
  // Starts the microphone for the session before the session task runs.
  virtual Result<AudioChannels> start_capture(const SessionTicket& ticket) = 0;
  // Shows the bubble, then emits "state-changed" with the word.
  virtual void show_bubble_with_state(std::string_view word) = 0;
  // Starts the session task. A session that lost its lock before this is
  // abandoned and its pre-started capture stopped.
  virtual void spawn_session_with_audio(const SessionTicket& ticket, SessionMode mode,
                                        std::optional<AudioChannels> audio) = 0;
  // The ports the wand reads the selection and the screen through (either
  // may be none), and the executor its side tasks run on.
  virtual const std::shared_ptr<Selection>& selection() const = 0;
  virtual const std::shared_ptr<Screenshot>& screenshot() const = 0;
  virtual const asio::any_io_executor& executor() const = 0;

 protected:
  virtual ~WandSteps() = default;
};

}  // namespace quorl::session

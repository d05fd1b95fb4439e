/*
 * Maps a session mode to its kind, then picks that kind's result wait from the timings, cut to
 * whole milliseconds.
 */
#include "session/types.hpp"
#include "session/hotkey_action.hpp"

namespace quorl::session {

// Any mode that is neither Agent nor Command counts as Dictation.
SessionKind kind_of(const SessionMode& mode) {
  if (std::holds_alternative<Agent>(mode)) return SessionKind::Agent;
  if (std::holds_alternative<Command>(mode)) return SessionKind::Command;
  return SessionKind::Dictation;
}

Millis result_wait(const Timings& timings, const SessionMode& mode) {
  switch (kind_of(mode)) {
    case SessionKind::Agent:
      return std::chrono::duration_cast<Millis>(timings.wait_agent);
    case SessionKind::Command:
      return std::chrono::duration_cast<Millis>(timings.wait_command);
    case SessionKind::Dictation:
      break;
  }
  // Dictation breaks out of the switch to reach this return, which also serves any kind the switch
  // does not list.
  return std::chrono::duration_cast<Millis>(timings.wait_dictation);
}

}  // namespace quorl::session

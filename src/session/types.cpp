#include "session/types.hpp"
#include "session/hotkey_action.hpp"

namespace quorl::session {

std::string_view mode_name(const SessionMode& mode) {
  switch (mode.index()) {
    case 1:
      return "agent";
    case 2:
      return "command";
    default:
      return "dictation";
  }
}

Millis result_wait(const Timings& timings, const SessionMode& mode) {
  switch (mode.index()) {
    case 1:
      return std::chrono::duration_cast<Millis>(timings.wait_agent);
    case 2:
      return std::chrono::duration_cast<Millis>(timings.wait_command);
    default:
      return std::chrono::duration_cast<Millis>(timings.wait_dictation);
  }
}

}  // namespace quorl::session

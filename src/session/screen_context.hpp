#pragma once
// The user's screen-context choice: whether a wand session may capture and
// send a screenshot. Held in memory only (the pages store it and hand it over
// when the Home section opens and whenever it changes); on by default.
#include <atomic>

namespace quorl::session {

inline std::atomic<bool>& wand_screenshot_enabled() {
  static std::atomic<bool> enabled{true};
  return enabled;
}

}  // namespace quorl::session

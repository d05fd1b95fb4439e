/*
 * Decides from environment variables whether the session is Wayland; a set XDG_SESSION_TYPE
 * overrides WAYLAND_DISPLAY.
 */
#include "core/display.hpp"

#include "core/env.hpp"
#include "core/text.hpp"

namespace quorl::display {

bool is_wayland() {
  if (auto session = env::get("XDG_SESSION_TYPE")) return text::ascii_lower(*session) == "wayland";
  return env::get("WAYLAND_DISPLAY").has_value();
}

}  // namespace quorl::display

#pragma once

#include "core/display.hpp"

namespace quorl::hotkey {

// The display-server test lives in core so that typing and screen capture
// can ask it without the key listeners; the hotkey module keeps its name.
using display::is_wayland;

}  // namespace quorl::hotkey

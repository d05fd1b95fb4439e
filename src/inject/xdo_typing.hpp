#pragma once
// Typing through libxdo, kept in a file of its own: Xlib's macros (None,
// Always, Status, ...) must not meet the rest of the program.
#include <optional>
#include <string>

namespace quorl::inject::xdo_typing {

// Types the text into the window that has the X input focus, at libxdo's
// usual pace. None on success, else what went wrong.
std::optional<std::string> type_into_focused_window(const std::string& text);

}  // namespace quorl::inject::xdo_typing

#pragma once
// Typing into the focused X11 window with XTest key events.
#include <chrono>
#include <optional>
#include <string>

namespace quorl::inject::x11_typing {

// The pause after each character. None at all: the keys go to the X server
// as fast as it takes them and the window reads them at its own speed, in
// order (see bench/README.md for how fast that is and why nothing is lost).
inline constexpr std::chrono::microseconds kKeyDelay{0};

// Types the text into the window that has the X input focus. None on
// success, else what went wrong.
std::optional<std::string> type_into_focused_window(
    const std::string& text, std::chrono::microseconds key_delay = kKeyDelay);

}  // namespace quorl::inject::x11_typing

#pragma once
// The desktop's opener for addresses, and the start of desktop programs that
// may stay on after they did their work (an opener, a settings panel).
#include <chrono>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quorl::app {

// Hands an http, https or mailto address to the desktop opener (xdg-open)
// and waits for it, at most `wait`; anything else is refused. The opener may
// stay on as the browser it opened (xdg-open runs it itself on a desktop it
// does not know): one still running then has opened the address and is left
// running, never stopped. Blocking: run it off the GTK thread.
inline constexpr std::chrono::milliseconds kOpenerWait{30000};
Status open_url(const std::string& url, std::chrono::milliseconds wait = kOpenerWait);

// Starts a desktop program that may stay on (an opener, a settings panel)
// and waits for it, at most `wait`: one still running then is left running
// and reaped when it ends, never stopped; one that ended answers whether it
// succeeded, with its error output. Blocking.
Status launch_program(const std::vector<std::string>& argv, std::chrono::milliseconds wait);

// open_url's opener, whose error texts are the opener's own, without the
// command's "Failed to open URL: ".
Status launch_url(const std::string& url, std::chrono::milliseconds wait = kOpenerWait);

}  // namespace quorl::app

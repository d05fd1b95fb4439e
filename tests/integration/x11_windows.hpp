#pragma once
// Top-level windows of the test's X display by title or by Quorl's label:
// whether one is on screen, and which one the window manager made active.
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "window_key.hpp"

namespace quorl::test {

// A window with this title (WM_NAME or _NET_WM_NAME), or this label
// (WM_WINDOW_ROLE), is mapped and viewable.
bool window_viewable(const WindowKey& window);

// The title the window shows now; none without such a window.
std::optional<std::string> window_title(const WindowKey& window);

// The WM_CLASS of the window: its instance and class names; none without
// such a window.
std::optional<std::pair<std::string, std::string>> window_class(const WindowKey& window);

// The title of the window in _NET_ACTIVE_WINDOW; none without one.
std::optional<std::string> active_window_title();

// The window in _NET_ACTIVE_WINDOW is this one.
bool active_window_is(const WindowKey& window);

// Asks the window to close, as its close button does
// (WM_DELETE_WINDOW), and returns once the X server has delivered the
// request; false when there is no such window or the server refused it.
bool request_close(const WindowKey& window);

// How many distinct colours the window shows now, counted
// up to `limit`: 1 while it is blank, more once its page has painted; 0 when
// there is no such window or its pixels cannot be read.
int window_colours(const WindowKey& window, int limit = 64);

// The colour the screen shows (the root window, as a compositor has laid
// the windows) at a point of the window, in its own
// coordinates (a negative one counts from its far edge): {r, g, b}; none
// without such a viewable window.
std::optional<std::array<int, 3>> screen_colour_in(const WindowKey& window, int x, int y);

// The keycodes the X server holds down now (empty when it cannot be asked).
std::vector<int> keys_down();

}  // namespace quorl::test

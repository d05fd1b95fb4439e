#pragma once

namespace quorl::display {

// Whether the desktop session is Wayland, read anew on every call: with
// XDG_SESSION_TYPE set, exactly when its value lower-cased is "wayland";
// otherwise whenever WAYLAND_DISPLAY is set, whatever its value.
bool is_wayland();

}  // namespace quorl::display

#pragma once
// Under Wayland, which window has the keyboard: a client cannot ask the
// compositor for its focus, but where the compositor offers the wlroots
// foreign-toplevel protocol (sway and the other wlroots compositors) every
// toplevel is listed with its app_id and whether it is activated. The same
// look lists the compositor's globals, which say whether a virtual keyboard
// (what wtype needs) can be made there. GNOME offers neither; KDE Plasma 5
// lists its windows only through its own plasma-window-management, which
// this does not speak.
//
// Each call opens a connection of its own, reads what it needs within the
// time limit and closes it again: a few milliseconds.
#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "core/result.hpp"

namespace quorl::inject::wayland {

struct Desktop {
  std::set<std::string> globals;  // the interface names the compositor offers
  bool lists_toplevels = false;   // it offers the foreign-toplevel protocol
  // The activated toplevel's app_id where one is activated (and lists_toplevels).
  std::optional<std::string> active_app_id;
};

inline constexpr std::chrono::milliseconds kLookLimit{500};

// An error when no compositor can be reached (or it did not answer in time).
Result<Desktop> look(std::chrono::milliseconds limit = kLookLimit);

// The compositor offers a virtual keyboard to its clients (what wtype types with).
bool offers_virtual_keyboard(const Desktop& desktop);

// Whether the window the compositor names as focused is a terminal the
// terminal table knows (terminals.hpp); none where it names none or cannot
// be asked. A terminal without accessibility (foot, kitty, Alacritty)
// tells nothing on the accessibility bus: this is how it is known.
std::optional<bool> focused_is_terminal(std::chrono::milliseconds limit = kLookLimit);

}  // namespace quorl::inject::wayland

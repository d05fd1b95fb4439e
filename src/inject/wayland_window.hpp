#pragma once
// Under Wayland, which window has the keyboard: a client cannot ask the
// compositor for its focus, but where the compositor offers the wlroots
// foreign-toplevel protocol (sway and the other wlroots compositors) every
// toplevel is listed with its app_id and whether it is activated. KDE
// Plasma's KWin lists its windows through its own plasma-window-management
// instead, with the program's pid and an XWayland window's resource name
// too, but only to programs whose desktop entry asks for it
// (X-KDE-Wayland-Interfaces, as Quorl's installed entry does). The same
// look lists the compositor's globals, which say whether a virtual keyboard
// (what wtype needs) can be made there. GNOME offers neither.
//
// Each call opens a connection of its own, reads what it needs within the
// time limit and closes it again: a few milliseconds.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "inject/terminals.hpp"

struct wl_display;

namespace quorl::inject::wayland {

// A round trip to the compositor that gives up at the deadline: a
// compositor that stops answering must hold no paste.
Status round_trip(wl_display* display, std::chrono::steady_clock::time_point deadline);

struct Desktop {
  std::set<std::string> globals;  // the interface names the compositor offers
  bool lists_toplevels = false;   // it offers a protocol that lists its windows to us
  std::string lister;             // that protocol's interface name
  // The activated toplevel's app_id where one is activated (and lists_toplevels).
  std::optional<std::string> active_app_id;
  // What KWin says of it besides: an XWayland window's WM_CLASS instance, the
  // process it belongs to.
  std::string active_resource_name;
  std::optional<int> active_pid;
};

inline constexpr std::chrono::milliseconds kLookLimit{500};

// look()'s error where no compositor is there to ask.
inline constexpr std::string_view kNoCompositor = "No Wayland compositor to connect to";

// An error when no compositor can be reached (or it did not answer in time).
Result<Desktop> look(std::chrono::milliseconds limit = kLookLimit);

// The compositor offers a virtual keyboard to its clients (what wtype types with).
bool offers_virtual_keyboard(const Desktop& desktop);

// The compositor is KDE Plasma's KWin, which lists its windows only to the
// programs whose desktop entry asks for it.
bool is_kwin(const Desktop& desktop);

// What the terminal table can know of the activated window: its app_id,
// resource name and the program behind its pid.
terminals::WindowIdentity active_window(const Desktop& desktop);

// Whether the window the compositor names as focused is a terminal the
// terminal table knows (terminals.hpp); none where it names none or cannot
// be asked. A terminal without accessibility (foot, kitty, Alacritty)
// tells nothing on the accessibility bus: this is how it is known.
std::optional<bool> focused_is_terminal(std::chrono::milliseconds limit = kLookLimit);

}  // namespace quorl::inject::wayland

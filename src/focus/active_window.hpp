#pragma once
// The X window that has the keyboard focus and what runs behind it: its
// client window, the process that says it owns it, its WM_CLASS and the
// program's name. Whatever needs to know which application the text goes to
// (the focus check, the choice of the paste chord) asks here, so that every
// part of Quorl agrees on it.
//
// Under Wayland nothing is known yet: the X server there (XWayland) sees
// only its own clients, and its input focus may be stale while a Wayland
// window has the keyboard, so the answer is "unknown" rather than a guess.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

typedef struct xcb_connection_t xcb_connection_t;

namespace quorl::focus {

struct ActiveWindow {
  // The window the server sends keys to (it may lie inside the client).
  std::uint32_t focus = 0;
  // Its client window: the one the window manager manages (with WM_STATE);
  // without a window manager, the top-level window holding the focus.
  std::uint32_t client = 0;
  // _NET_WM_PID of the client; none when it is not set or the client says it
  // runs on another machine (the number would name a stranger here).
  std::optional<pid_t> pid;
  // The two strings of WM_CLASS: instance (res_name) and class (res_class).
  std::string instance;
  std::string wm_class;
  // The name of the program behind the pid: the file name of
  // /proc/PID/exe, else /proc/PID/comm; empty without a pid.
  std::string program;
  bool operator==(const ActiveWindow&) const = default;
};

// The focused window of the X display in DISPLAY, over a connection of its
// own that it closes before it returns. None under Wayland, without an X
// display, when nothing has the focus, or when the server has not answered
// within `limit` (the query never waits longer). Blocking; any thread.
std::optional<ActiveWindow> active_window(
    std::chrono::milliseconds limit = std::chrono::milliseconds(300));

// The same over a connection the caller already has and reads on its own
// thread; every reply is awaited at most until `deadline`, and a reply
// given up on is discarded, so the connection stays in order.
std::optional<ActiveWindow> active_window_on(xcb_connection_t* connection,
                                             std::chrono::steady_clock::time_point deadline);

// The program's name for a process, as above; empty when there is no such
// process.
std::string program_of(pid_t pid);

}  // namespace quorl::focus

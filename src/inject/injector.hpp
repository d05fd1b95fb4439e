#pragma once
// Puts a finished text into the focused application: by pasting it through
// the Wayland clipboard, by typing it with ydotool or wtype, or, under X11
// (and for XWayland windows when nothing else reaches Wayland's), by typing
// it with XTest key events or pasting it through the X clipboard
// (x11_desk.hpp). The method is chosen once per process. Injections never overlap: each holds one
// lock from start to end, so two pastes cannot interleave their clipboard saves and restores.
//
// The caller raises the process-wide "injection in progress" flag around
// type_text; nothing here touches it.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "focus/atspi_walk.hpp"
#include "inject/typing_tools.hpp"

namespace quorl::inject::injector::linux_impl {

enum class LinuxMethod { WaylandClipboard, YdotoolType, WtypeType, XdoType };

// "WaylandClipboard", "YdotoolType", "WtypeType" or "XdoType".
std::string_view method_name(LinuxMethod method);

using Outcome = std::expected<void, Error>;

// The waits of a paste and the limits of the programs it runs; tests pass
// shorter ones.
struct Timings {
  std::chrono::milliseconds terminal_answer{300};  // longest wait for the focus detection
  // Wayland: asking the compositor which window is focused.
  std::chrono::milliseconds window_look{500};
  focus::linux::WalkLimits detection{};  // the focus detection's own limits
  // X11: after the window's answer, until its focused element shows the
  // text (where it can tell), looked at this often.
  std::chrono::milliseconds arrival_limit{500};
  std::chrono::milliseconds arrival_poll{5};
  std::chrono::milliseconds after_chord{50};      // after the paste chord
  std::chrono::milliseconds before_restore{300};  // before the old clipboard goes back
  // Where Quorl serves the text itself: how long after the chord a window
  // may take to ask for it before the old clipboard goes back.
  std::chrono::milliseconds read_begin{2000};
  // Serve the text through the compositor's data-control where it has it;
  // false: always through wl-copy.
  bool serve_clipboard = true;
  std::chrono::milliseconds program_limit{5000};  // wl-paste, wl-copy, ydotool key
  // ydotool and wtype type: a base plus a share per byte, key by key.
  std::chrono::milliseconds typing_base{10000};
  std::chrono::milliseconds typing_per_byte{40};
};

// The method for this desktop, from the display server and what the
// installed programs can do here (typing_tools.hpp). Under Wayland: the
// paste where ydotool can press keys and wl-clipboard is there, ydotool's
// typing without wl-clipboard, wtype's where the compositor lets it type,
// else XTest, which then types only into XWayland windows. Never fails.
LinuxMethod detect_method(const tools::Places& places = {});

// The method chosen by the first call (detect_method, run exactly once).
LinuxMethod linux_method();

// Types or pastes `text` (UTF-8) with the process's method; the first key
// goes no earlier than `start_at` (the default: at once), and what needs
// no key (saving the clipboard, reading the keymap) is done before it. The
// terminal hint (only a paste reads it): true when the focused element is a
// terminal, absent when unknown. Under X11 it returns once the focused
// window has the text. Blocking: run it on the blocking pool.
Outcome type_text(std::string_view text, std::optional<bool> terminal_hint,
                  std::chrono::steady_clock::time_point start_at = {});

// The same with a given method and timings, under the same lock.
Outcome type_text_with(LinuxMethod method, std::string_view text, std::optional<bool> terminal_hint,
                       const Timings& timings = {},
                       std::chrono::steady_clock::time_point start_at = {});

// The paste: save the clipboard, put the text on it, press the paste chord
// (Ctrl+Shift+V for terminals, else Ctrl+V) with ydotool, put the old
// clipboard back. Where the compositor has data-control Quorl serves the
// text itself (data_control.hpp) and puts the old clipboard back once the
// window has read all of it, checking that the clipboard then reads back as
// before; elsewhere wl-copy serves it and the old clipboard comes back as
// soon as wl-copy has written the text out (offer_watch.hpp), else after
// the fixed waits. The text stays offered until the old clipboard is back.
// When the text cannot be put on the clipboard nothing is pasted (the
// clipboard may still hold something private).
Outcome inject_via_wayland_clipboard(std::string_view text, std::optional<bool> terminal_hint,
                                     const Timings& timings = {});

}  // namespace quorl::inject::injector::linux_impl

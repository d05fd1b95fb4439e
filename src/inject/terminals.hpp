#pragma once
// How a window pastes, told from what the window says it is: its X11
// WM_CLASS (instance and class), the program behind its _NET_WM_PID, or its
// Wayland app_id. Terminals do not take Ctrl+V (the program in them gets a
// ^V), and some take no clipboard chord at all but paste PRIMARY with
// Shift+Insert; an editor may give Ctrl+V a meaning of its own (Emacs
// scrolls). A window the table does not know is left to the caller, who may
// know more (the accessibility tree) or type the text.
#include <string>
#include <string_view>

namespace quorl::inject::terminals {

enum class Paste {
  Unknown,      // not in the table
  Type,         // known: no chord is safe, type the text
  CtrlV,        // pastes CLIPBOARD with Ctrl+V
  CtrlShiftV,   // a terminal that pastes CLIPBOARD with Ctrl+Shift+V
  ShiftInsert,  // pastes with Shift+Insert, reading PRIMARY (or CLIPBOARD)
};

// What is known of a window; any part may be empty.
struct WindowIdentity {
  std::string instance;    // WM_CLASS's first string (the resource name)
  std::string class_name;  // WM_CLASS's second string
  std::string program;     // the base name of the program behind _NET_WM_PID
  std::string app_id;      // a Wayland toplevel's app_id
};

// The window's paste: the first part of its identity that the table knows
// decides (app_id, class, instance, program, in that order).
Paste paste_for(const WindowIdentity& window);

// Whether the window answers a ping sent after keys as soon as it has read
// them, but inserts them later and then redraws (Emacs).
bool inserts_after_answering(const WindowIdentity& window);

// Whether the paste is a chord to press (not Unknown or Type).
bool has_chord(Paste paste);

// Whether the table knows the window as a terminal emulator.
bool is_terminal(const WindowIdentity& window);

// "unknown", "type", "ctrl+v", "ctrl+shift+v", "shift+Insert".
std::string_view paste_name(Paste paste);

}  // namespace quorl::inject::terminals

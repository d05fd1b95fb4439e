#pragma once
// The focused widget of the whole desktop, found by walking the accessibility
// tree over AT-SPI 2 with plain D-Bus calls. Every detection opens its own
// connections (one to the session bus, one to the accessibility bus) and
// closes them before it returns.
//
// The walk reaches our own process too, whose accessible objects are served
// by the GTK loop: never run it on the GTK thread. Every call is bounded, and
// so is the whole walk, so a desktop application that stops answering costs
// the caller at most the walk's bound.
#include <chrono>
#include <optional>
#include <string>

#include "core/result.hpp"

// GCC defines `linux` as a macro in its GNU dialects; the namespace below
// needs the plain word.
#ifdef linux
#undef linux
#endif

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GCancellable GCancellable;

namespace quorl::focus::linux {

struct WalkLimits {
  // Longest wait for one reply (the connection hand-shakes included).
  std::chrono::milliseconds call_timeout{1000};
  // Longest time for one whole detection; calls still due after it fail.
  std::chrono::milliseconds walk_timeout{2000};
};

// What a search below one accessible may meet; the cancellable ends calls in
// flight when the walk's time is up.
struct WalkBudget {
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds call_timeout;
  GCancellable* cancellable = nullptr;
};

// The focused element: where it is and its role as reported.
struct FocusedElement {
  std::string bus;
  std::string path;
  std::string role;
};

// The role name of the focused element, exactly as the accessibility service
// reports it; none when nothing is focused or any step before the list of
// applications failed. Never fails. Blocking.
std::optional<std::string> detect_focused_role_linux(const WalkLimits& limits = {});

// The text selected in the focused element, read through its Text
// interface (several selections joined by line feeds; empty when nothing is
// selected there); an error saying why not when nothing has the focus or
// the element offers no text. Blocking, within the walk's bound.
Result<std::string> focused_selected_text(const WalkLimits& limits = {});

// Searches below one accessible (addressed on `bus` by `path`), at most
// `depth` levels including this one: a focused descendant wins over a
// focused ancestor. Value: the role found, or none; error: a call failed.
Result<std::optional<std::string>> find_focused_element(GDBusConnection* connection,
                                                        const std::string& bus,
                                                        const std::string& path, unsigned depth,
                                                        const WalkBudget& budget);

}  // namespace quorl::focus::linux

#pragma once
// The focused widget of the whole desktop, found by walking the accessibility
// tree over AT-SPI 2 with plain D-Bus calls. Every role detection opens its
// own connections (one to the session bus, one to the accessibility bus) and
// closes them before it returns; FocusedText keeps its connection to the
// accessibility bus for the next search.
//
// The walk reaches our own process too, whose accessible objects are served
// by the GTK loop: never run it on the GTK thread. Every call is bounded, and
// so is the whole walk, so a desktop application that stops answering costs
// the caller at most the walk's bound.
#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <memory>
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

// The application whose window has the keyboard focus, as the window system
// tells it. An application on the accessibility bus counts only when it is
// that one: another may keep reporting an element focused long after its
// window lost the focus, and its element must decide nothing for the window
// that really has it.
struct FocusOwner {
  // False: the window system cannot say (Wayland, no X display, no window
  // focused); then every application counts.
  bool known = false;
  // The process behind the focused window; none when the window names none.
  std::optional<pid_t> pid;
};

// The focus owner from the focused X window (focus/active_window.hpp).
FocusOwner focus_owner();

struct WalkLimits {
  // Longest wait for one reply (the connection hand-shakes included).
  std::chrono::milliseconds call_timeout{1000};
  // Longest time for one whole detection; calls still due after it fail.
  std::chrono::milliseconds walk_timeout{2000};
  // Who has the focus; none: asked of the window system as each detection
  // starts.
  std::optional<FocusOwner> owner{};
};

// What a search below one accessible may meet; the cancellable ends calls in
// flight when the walk's time is up.
struct WalkBudget {
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds call_timeout;
  GCancellable* cancellable = nullptr;
  FocusOwner owner{};
};

// The focused element: where it is, its role as reported and the first
// word of its state set.
struct FocusedElement {
  std::string bus;
  std::string path;
  std::string role;
  std::uint32_t states = 0;
};

// The focused element of the desktop's focused application; none when
// nothing is focused there or any step before the list of applications
// failed. Never fails. Blocking.
std::optional<FocusedElement> detect_focused_element_linux(const WalkLimits& limits = {});

// The role name of the focused element, exactly as the accessibility service
// reports it; none when nothing is focused or any step before the list of
// applications failed. Never fails. Blocking.
std::optional<std::string> detect_focused_role_linux(const WalkLimits& limits = {});

// The text selected in the focused element, read through its Text
// interface (several selections joined by line feeds; empty when nothing is
// selected there); an error saying why not when nothing has the focus or
// the element offers no text. Blocking, within the walk's bound.
Result<std::string> focused_selected_text(const WalkLimits& limits = {});

// What a text element shows before its caret, read over its Text interface.
struct TextBeforeCaret {
  std::int32_t count = 0;   // characters in the whole element
  std::int32_t caret = -1;  // the caret's offset; -1: it has none (`text` then ends at the end)
  std::string text;         // at most the characters asked for, ending at the caret
};

// The focused element, found once and kept with its connection open, so
// that its text can be read again while something is put into it. Reads
// may come from any thread but the GTK one.
class FocusedText {
 public:
  // The focused element of the desktop, as the role detection finds it;
  // none when nothing has the focus or the walk failed. Blocking, within the
  // walk's bound; it ends early once `stop` (may be null) is cancelled.
  static std::optional<FocusedText> find(const WalkLimits& limits, GCancellable* stop = nullptr);

  FocusedText(FocusedText&&) noexcept;
  FocusedText& operator=(FocusedText&&) noexcept;
  ~FocusedText();

  const std::string& role() const;
  // The first word of its state set.
  std::uint32_t states() const;
  // The toolkit of the application it belongs to ("gtk", "Chromium", ...),
  // as the application names it; empty when it does not say.
  const std::string& toolkit() const;

  // At most `characters` characters before the caret; an error when the
  // element offers no text or does not answer. Each call waits at most the
  // limits' call timeout, and none starts after `deadline`.
  Result<TextBeforeCaret> read(std::size_t characters,
                               std::chrono::steady_clock::time_point deadline) const;

 private:
  struct State;
  explicit FocusedText(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Searches below one accessible (addressed on `bus` by `path`), at most
// `depth` levels including this one: a focused descendant wins over a
// focused ancestor. Value: the role found, or none; error: a call failed.
Result<std::optional<std::string>> find_focused_element(GDBusConnection* connection,
                                                        const std::string& bus,
                                                        const std::string& path, unsigned depth,
                                                        const WalkBudget& budget);

}  // namespace quorl::focus::linux

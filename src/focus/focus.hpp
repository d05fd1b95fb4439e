#pragma once
// Whether the desktop's keyboard focus sits in a text field, the diagnostic
// report of the same, and whether our own dashboard has the focus.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

namespace quorl::focus {

// What a focused element is for the text: a field that takes it, an element
// known to take none (a button, a link, a list item...), or one Quorl
// cannot tell (a generic container or a drawing surface, where toolkits put
// their own editors: Emacs's buffer is a 'panel', Qt's text widgets may show
// as 'filler').
enum class FieldKind { Text, NotText, Unknown };

// The state bits that make an element a text field whatever its role.
inline constexpr std::uint32_t kEditableState = 1u << 7;
inline constexpr std::uint32_t kFocusedState = 1u << 12;

// Editable and focused by its states, or one of the editable roles: Text;
// one of the known roles that take no text: NotText; else Unknown.
FieldKind classify_field(std::string_view role, std::uint32_t states);

// A role known to take no typed text, compared after Unicode lower-casing.
bool is_non_text_role(std::string_view role);

// The result of one focus check: both fields absent when detection found no
// focused element or failed; otherwise the role as reported, and `editable`
// true for a text field, false for an element known to take no text, and
// absent where it cannot be told (the text is typed).
struct FocusCheck {
  std::optional<bool> editable;
  std::optional<std::string> role;
  bool operator==(const FocusCheck&) const = default;
};

// One of the 15 editable roles, compared after Unicode lower-casing.
bool is_editable_role(std::string_view role);
// "frame", "application" or "window", ignoring ASCII case: a focused element
// of these roles is only a fallback answer of the walk.
bool is_container_role(std::string_view role);

// The role lower-cased is "terminal": the focused element takes the
// terminal's paste chord.
bool is_terminal_role(std::string_view role);

FocusCheck check_focus();

// The three-line report ("Role: ...", "Editable: ...", "Action: ...") for a
// role and a flag, each in its debug form.
std::string focus_report(const std::optional<std::string>& role,
                         const std::optional<bool>& editable);

// Body of the command `test_focus_detection`: two detections, the report
// logged at info and returned. Blocking, and never on the GTK thread (the
// walk reaches our own process, whose accessible objects the GTK loop
// serves); the command runs it through test_focus_detection_async.
std::string test_focus_detection();
// The command as an asynchronous body: the same text, computed on the
// blocking pool.
asio::awaitable<std::string> test_focus_detection_async();

// Asks the shell whether its `main` window has the input focus. The query
// runs on the GTK thread and answers false for a missing window.
using MainWindowFocusQuery = std::function<bool()>;

// Runs the query on the GTK thread (inline when already there) and waits at
// most `wait` for it; an empty query, an exception or no answer in time all
// read as false.
bool is_own_window_focused(const MainWindowFocusQuery& main_has_focus,
                           std::chrono::milliseconds wait = std::chrono::seconds(2));
// The coroutine form, which holds no worker thread while the GTK thread
// answers.
asio::awaitable<bool> is_own_window_focused_async(MainWindowFocusQuery main_has_focus);

}  // namespace quorl::focus

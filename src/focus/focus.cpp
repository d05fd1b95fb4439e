/*
 * Sorts the desktop's focused element for dictation: check_focus takes the element found by the
 * accessibility walk and classifies its role and first state word as text, not text or unknown.
 * test_focus_detection turns a separate role detection and one check into a three-line report.
 * Role tests lowercase with GLib's UTF-8 folding, except the container test, which compares ASCII
 * case-insensitively. is_own_window_focused runs a caller's query on the UI thread, posting it
 * there from any other thread and answering false after a bounded wait; the async forms hand the
 * same work to the runtime and the UI loop.
 */
#include "focus/focus.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <future>
#include <memory>

#include "core/log.hpp"
#include "core/text.hpp"
#include "focus/atspi_walk.hpp"
#include "runtime/runtime.hpp"
#include "runtime/ui.hpp"

namespace quorl::focus {
namespace {

// Roles match whole names after lowercasing, never as substrings; a role listed here makes the
// field Text whatever its states.
constexpr std::array<std::string_view, 15> kEditableRoles = {
    "text",         "entry",         "editbar",       "section",        "terminal",
    "paragraph",    "combo box",     "spin button",   "date editor",    "document web",
    "autocomplete", "password text", "document text", "document frame", "document spreadsheet"};

// Compared with text::ascii_iequals, so only ASCII letters fold: "Frame" matches, a role with
// other non-ASCII case differences does not.
constexpr std::array<std::string_view, 3> kContainerRoles = {"frame", "application", "window"};

// Elements that take no typed text: a dictation there would be lost or
// would press the element. Generic containers and drawing surfaces are not
// here on purpose: editors draw themselves on those.
constexpr std::string_view kNonTextRoles[] = {"push button",
                                              "toggle button",
                                              "button",
                                              "push button menu",
                                              "radio button",
                                              "check box",
                                              "link",
                                              "menu item",
                                              "check menu item",
                                              "radio menu item",
                                              "tearoff menu item",
                                              "menu",
                                              "menu bar",
                                              "list item",
                                              "list",
                                              "list box",
                                              "tab",
                                              "page tab",
                                              "page tab list",
                                              "icon",
                                              "image",
                                              "image map",
                                              "slider",
                                              "scroll bar",
                                              "progress bar",
                                              "level bar",
                                              "separator",
                                              "label",
                                              "tool tip",
                                              "tree item",
                                              "tree",
                                              "tree table",
                                              "table cell",
                                              "table",
                                              "column header",
                                              "row header",
                                              "table column header",
                                              "table row header",
                                              "calendar",
                                              "dial"};

// The length is passed, so the view need not end in a NUL; when GLib returns null the text comes
// back unchanged.
std::string unicode_lower(std::string_view text) {
  g_autofree gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  return lowered != nullptr ? lowered : std::string(text);
}

// The debug form of a text: double quotes around it, backslash escapes for
// quotes, backslashes and control characters.
std::string debug_quoted(std::string_view value) {
  std::string out = "\"";
  const auto points = text::decode_utf8(value);
  // Text that is not valid UTF-8 is shown through the lossy decode, inside quotes but with no
  // escapes at all.
  if (!points) return out + text::decode_utf8_lossy(value) + "\"";
  for (char32_t c : *points) {
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += text::encode_utf8(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

bool is_editable_role(std::string_view role) {
  const std::string lowered = unicode_lower(role);
  for (auto editable : kEditableRoles) {
    if (lowered == editable) return true;
  }
  return false;
}

bool is_container_role(std::string_view role) {
  for (auto container : kContainerRoles) {
    if (text::ascii_iequals(role, container)) return true;
  }
  return false;
}

bool is_terminal_role(std::string_view role) {
  return unicode_lower(role) == "terminal";
}

bool is_non_text_role(std::string_view role) {
  const std::string lowered = unicode_lower(role);
  return std::find(std::begin(kNonTextRoles), std::end(kNonTextRoles), lowered) !=
         std::end(kNonTextRoles);
}

FieldKind classify_field(std::string_view role, std::uint32_t states) {
  // Both bits must be set: an element that is only editable, or only focused, falls through to the
  // role lists.
  constexpr std::uint32_t kEditing = kEditableState | kFocusedState;
  // The state test comes before the non-text list, so a focused editable element whose role is
  // "push button" still counts as Text.
  if ((states & kEditing) == kEditing || is_editable_role(role)) return FieldKind::Text;
  if (is_non_text_role(role)) return FieldKind::NotText;
  return FieldKind::Unknown;
}

FocusCheck check_focus() {
  auto element = linux::detect_focused_element_linux();
  // No element means the walk found nothing focused or failed early; the default FocusCheck is
  // returned.
  if (!element) return {};
  std::optional<bool> editable;
  switch (classify_field(element->role, element->states)) {
    case FieldKind::Text:
      editable = true;
      break;
    case FieldKind::NotText:
      editable = false;
      break;
    // Unknown leaves editable empty, which the report turns into an inject with an unknown field.
    case FieldKind::Unknown:
      QLOG_DEBUG("quorl::focus", "Focused role '{}' (states 0x{:x}) may or may not take text",
                 element->role, element->states);
      break;
  }
  // The element is a local optional, so its role can be moved into the result.
  return FocusCheck{editable, std::move(element->role)};
}

std::string focus_report(const std::optional<std::string>& role,
                         const std::optional<bool>& editable) {
  // Values print as Some(...) or None; a role is quoted and escaped by debug_quoted, e.g.
  // Some("entry").
  const std::string role_text = role ? "Some(" + debug_quoted(*role) + ")" : "None";
  const std::string flag_text = editable ? (*editable ? "Some(true)" : "Some(false)") : "None";
  // A known flag decides between inject and popup; with no flag, a role alone still injects, and
  // neither means detection failed. Role "label" with editable false gives POPUP.
  const char* action =
      editable ? (*editable ? "INJECT (text field detected)" : "POPUP (not a text field)")
      : role   ? "INJECT (not known whether it takes text)"
               : "INJECT (detection failed \u2014 check Accessibility permission)";
  return fmt::format("Role: {}\nEditable: {}\nAction: {}", role_text, flag_text, action);
}

std::string test_focus_detection() {
  // Two separate detections, as the report has always shown them: the role
  // of the first, the flag of the second.
  const auto role = linux::detect_focused_role_linux();
  // A second, separate walk: if the focus moves in between, the role and the flag may describe
  // different elements.
  const auto check = check_focus();
  std::string report = focus_report(role, check.editable);
  QLOG_INFO("quorl", "Focus detection test: {}", report);
  return report;
}

asio::awaitable<std::string> test_focus_detection_async() {
  co_return co_await runtime::run_blocking([] { return test_focus_detection(); });
}

bool is_own_window_focused(const MainWindowFocusQuery& main_has_focus,
                           std::chrono::milliseconds wait) {
  // An empty query counts as not focused.
  if (!main_has_focus) return false;
  auto guarded = [main_has_focus] {
    // A throwing query counts as not focused, here and in the async form.
    try {
      return main_has_focus();
    } catch (...) {
      return false;
    }
  };
  // Already on the UI thread, the query runs in place instead of being posted and waited for.
  if (ui::on_ui_thread()) return guarded();
  // The promise is shared so the posted task can still set it after a timed-out caller has
  // returned.
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  ui::post([answer, guarded] { answer->set_value(guarded()); });
  // Past the wait the answer is false; the posted query may still run later, its result unused.
  if (future.wait_for(wait) != std::future_status::ready) return false;
  return future.get();
}

asio::awaitable<bool> is_own_window_focused_async(MainWindowFocusQuery main_has_focus) {
  if (!main_has_focus) co_return false;
  co_return co_await ui::run([main_has_focus = std::move(main_has_focus)] {
    try {
      return main_has_focus();
    } catch (...) {
      return false;
    }
  });
}

}  // namespace quorl::focus

// Role classification, the diagnostic report and the own-window check.
#include <gtest/gtest.h>

#include <glib.h>

#include <thread>

#include "fake_atspi.hpp"
#include "focus/atspi_walk.hpp"
#include "focus/focus.hpp"
#include "test_support.hpp"

namespace quorl::focus {
namespace {

using namespace std::chrono_literals;

TEST(FocusRoles, EditableRolesAfterUnicodeLowerCasing) {
  for (const char* role :
       {"text", "entry", "editbar", "section", "terminal", "paragraph", "combo box", "spin button",
        "date editor", "document web", "autocomplete", "password text", "document text",
        "document frame", "document spreadsheet", "Terminal", "PASSWORD TEXT", "Entry"}) {
    EXPECT_TRUE(is_editable_role(role)) << role;
  }
  for (const char* role :
       {"push button", "frame", "filler", "label", " text", "text ", "texts", "combobox", ""}) {
    EXPECT_FALSE(is_editable_role(role)) << role;
  }
}

TEST(FocusRoles, ContainerRolesIgnoreAsciiCaseOnly) {
  for (const char* role : {"frame", "Frame", "APPLICATION", "window", "wInDoW"}) {
    EXPECT_TRUE(is_container_role(role)) << role;
  }
  for (const char* role :
       {"frames", "dialog", "filler", "", "\xEF\xBC\xA6rame" /* fullwidth F */}) {
    EXPECT_FALSE(is_container_role(role)) << role;
  }
}

// What a focused element is for the text, by its role and its states.
TEST(FocusRoles, TextFieldNotTextOrUnknownByRoleAndStates) {
  constexpr std::uint32_t kFocused = kFocusedState;
  constexpr std::uint32_t kEditing = kEditableState | kFocusedState;
  // The states of a focused GtkEntry, as GTK reports them.
  constexpr std::uint32_t kGtkEntry = 0x47001980;
  struct Case {
    const char* role;
    std::uint32_t states;
    FieldKind kind;
  };
  const Case cases[] = {
      {"text", kGtkEntry, FieldKind::Text},
      {"entry", kFocused, FieldKind::Text},
      {"Terminal", 0, FieldKind::Text},
      {"document web", kFocused, FieldKind::Text},
      // Editable and focused is a field whatever the role is called.
      {"panel", kEditing, FieldKind::Text},
      {"filler", kEditing, FieldKind::Text},
      {"table cell", kEditing, FieldKind::Text},
      {"push button", kEditing, FieldKind::Text},
      {"my toolkit's own editor", kEditing, FieldKind::Text},
      // Editable alone, or focused alone, is not enough to say so.
      {"panel", kEditableState, FieldKind::Unknown},
      {"panel", kFocused, FieldKind::Unknown},
      // Known to take no text.
      {"push button", kFocused, FieldKind::NotText},
      {"Push Button", kFocused, FieldKind::NotText},
      {"toggle button", kFocused, FieldKind::NotText},
      {"link", kFocused, FieldKind::NotText},
      {"check box", kFocused, FieldKind::NotText},
      {"radio button", kFocused, FieldKind::NotText},
      {"menu item", kFocused, FieldKind::NotText},
      {"list item", kFocused, FieldKind::NotText},
      {"page tab", kFocused, FieldKind::NotText},
      {"icon", kFocused, FieldKind::NotText},
      {"image", kFocused, FieldKind::NotText},
      {"slider", kFocused, FieldKind::NotText},
      {"table cell", kFocused, FieldKind::NotText},
      {"push button", kEditableState, FieldKind::NotText},
      // Containers and drawing surfaces: the toolkit may draw an editor there.
      {"panel", kFocused, FieldKind::Unknown},
      {"filler", kFocused, FieldKind::Unknown},
      {"frame", kFocused | (1u << 1), FieldKind::Unknown},
      {"window", kFocused, FieldKind::Unknown},
      {"application", kFocused, FieldKind::Unknown},
      {"drawing area", kFocused, FieldKind::Unknown},
      {"canvas", kFocused, FieldKind::Unknown},
      {"unknown", kFocused, FieldKind::Unknown},
      {"scroll pane", kFocused, FieldKind::Unknown},
      {"viewport", kFocused, FieldKind::Unknown},
      {"embedded", kFocused, FieldKind::Unknown},
      {"", kFocused, FieldKind::Unknown},
      {"push buttons", kFocused, FieldKind::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_field(c.role, c.states), c.kind) << c.role << " 0x" << std::hex << c.states;
  }
}

TEST(FocusReport, ThreeLinesInDebugForm) {
  struct Case {
    std::optional<std::string> role;
    std::optional<bool> editable;
    const char* text;
  };
  const Case cases[] = {
      {"entry", true,
       "Role: Some(\"entry\")\nEditable: Some(true)\nAction: INJECT (text field detected)"},
      {"push button", false,
       "Role: Some(\"push button\")\nEditable: Some(false)\nAction: POPUP (not a text field)"},
      {std::nullopt, std::nullopt,
       "Role: None\nEditable: None\n"
       "Action: INJECT (detection failed \xE2\x80\x94 check Accessibility permission)"},
      // A role found that tells nothing either way: typed all the same.
      {"panel", std::nullopt,
       "Role: Some(\"panel\")\nEditable: None\nAction: INJECT (not known whether it takes text)"},
      {"say \"hi\"\\\n\t\x01\x7f"
       "\xC3\xA9",
       false,
       "Role: Some(\"say \\\"hi\\\"\\\\\\n\\t\\u{1}\\u{7f}\xC3\xA9\")\nEditable: Some(false)\n"
       "Action: POPUP (not a text field)"},
  };
  for (const auto& c : cases) EXPECT_EQ(focus_report(c.role, c.editable), c.text);
}

TEST(FocusReport, TestFocusDetectionWithoutAccessibilityBus) {
  test::FakeDesktopSpec spec;
  spec.address = test::FakeAddress::Missing;
  test::FakeAtspi fake(spec);
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", fake.session_address());
  // No window system: every application on the fake bus counts.
  test::ScopedEnv no_display("DISPLAY", std::nullopt);
  test::LogCapture log;
  const std::string report = test_focus_detection();
  EXPECT_EQ(report,
            "Role: None\nEditable: None\n"
            "Action: INJECT (detection failed \xE2\x80\x94 check Accessibility permission)");
  // Logged whole at info under the program's own target, continuation lines
  // indented.
  bool logged = false;
  for (const auto& line : log.lines()) {
    logged =
        logged || line.find(" INFO  quorl] Focus detection test: Role: None") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(log.contains("    Editable: None"));
}

TEST(FocusReport, TestFocusDetectionOnAFakeDesktop) {
  struct Case {
    const char* role;
    const char* text;
  };
  const Case cases[] = {
      {"entry",
       "Role: Some(\"entry\")\nEditable: Some(true)\nAction: INJECT (text field detected)"},
      {"Terminal",
       "Role: Some(\"Terminal\")\nEditable: Some(true)\nAction: INJECT (text field detected)"},
      {"push button",
       "Role: Some(\"push button\")\nEditable: Some(false)\nAction: POPUP (not a text field)"},
      {"page tab",
       "Role: Some(\"page tab\")\nEditable: Some(false)\nAction: POPUP (not a text field)"},
      // A window with nothing focused inside, Emacs's buffer, a Qt text
      // widget: not known to refuse text.
      {"frame",
       "Role: Some(\"frame\")\nEditable: None\nAction: INJECT (not known whether it takes text)"},
      {"panel",
       "Role: Some(\"panel\")\nEditable: None\nAction: INJECT (not known whether it takes text)"},
      {"filler",
       "Role: Some(\"filler\")\nEditable: None\nAction: INJECT (not known whether it takes text)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    test::FakeDesktopSpec spec;
    spec.apps = {test::fake_focused_app(c.role)};
    test::FakeAtspi fake(spec);
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", fake.session_address());
    // No window system: every application on the fake bus counts.
    test::ScopedEnv no_display("DISPLAY", std::nullopt);
    EXPECT_EQ(test_focus_detection(), c.text);
    const auto check = check_focus();
    EXPECT_EQ(check.role, c.role);
  }
}

TEST(FocusReport, RefusesToWalkOnTheGtkThread) {
  test::FakeDesktopSpec spec;
  spec.apps = {test::fake_focused_app("entry")};
  test::FakeAtspi fake(spec);
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", fake.session_address());
  // No window system: every application on the fake bus counts.
  test::ScopedEnv no_display("DISPLAY", std::nullopt);
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
  test::LogCapture log;
  EXPECT_EQ(linux::detect_focused_role_linux(), std::nullopt);
  g_main_context_release(g_main_context_default());
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_TRUE(log.contains("AT-SPI2: focus detection is never run on the GTK thread"));
  EXPECT_EQ(linux::detect_focused_role_linux(), "entry");
}

// Asks from another thread while this one iterates the default context, as
// the GTK thread would.
std::optional<bool> ask_while_serving(const MainWindowFocusQuery& query) {
  std::optional<bool> answer;
  std::thread caller([&] { answer = is_own_window_focused(query); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!answer && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  caller.join();
  return answer;
}

TEST(OwnWindow, AskedOnTheGtkThread) {
  std::thread::id asked_on;
  EXPECT_EQ(ask_while_serving([&] {
              asked_on = std::this_thread::get_id();
              return true;
            }),
            true);
  EXPECT_EQ(asked_on, std::this_thread::get_id());
  EXPECT_EQ(ask_while_serving([] { return false; }), false);
  // Inline when already on the GTK thread.
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
  EXPECT_TRUE(is_own_window_focused([] { return true; }));
  g_main_context_release(g_main_context_default());
}

TEST(OwnWindow, EveryFailureReadsAsNotFocused) {
  EXPECT_FALSE(is_own_window_focused(nullptr));
  EXPECT_EQ(ask_while_serving([]() -> bool { throw std::runtime_error("no window"); }), false);
  // Nobody runs the loop: no answer in time reads as false.
  std::optional<bool> unanswered;
  std::thread waiting([&] { unanswered = is_own_window_focused([] { return true; }, 200ms); });
  waiting.join();
  EXPECT_EQ(unanswered, false);
  // The stale query left queued still runs harmlessly later.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace
}  // namespace quorl::focus

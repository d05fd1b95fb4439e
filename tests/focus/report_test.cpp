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
      // The two detections may disagree; the report shows each as it came.
      {"text", std::nullopt,
       "Role: Some(\"text\")\nEditable: None\n"
       "Action: INJECT (detection failed \xE2\x80\x94 check Accessibility permission)"},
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
      {"frame", "Role: Some(\"frame\")\nEditable: Some(false)\nAction: POPUP (not a text field)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    test::FakeDesktopSpec spec;
    spec.apps = {test::fake_focused_app(c.role)};
    test::FakeAtspi fake(spec);
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", fake.session_address());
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

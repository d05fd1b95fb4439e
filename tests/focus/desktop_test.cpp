// Focus detection on the real accessibility stack: a private Xvfb display
// and session bus, at-spi2-core, and GTK windows registered through the ATK
// bridge.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <thread>

#include "atspi_probe.hpp"
#include "client.hpp"
#include "fake_atspi.hpp"
#include "focus/atspi_walk.hpp"
#include "focus/focus.hpp"
#include "runtime/runtime.hpp"

namespace quorl::focus {
namespace {

using namespace std::chrono_literals;

class FocusOnDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app_ = test::GtkTestApp::start().release(); }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  // Focuses a widget and waits until the accessibility bus shows it.
  static void focus(const char* widget, const char* role) {
    app_->focus(widget);
    ASSERT_TRUE(test::wait_for_focused_role(role)) << widget;
  }
  static test::GtkTestApp* app_;
};
test::GtkTestApp* FocusOnDesktop::app_ = nullptr;

TEST_F(FocusOnDesktop, RolesEditableFlagAndTerminalHint) {
  struct Case {
    const char* widget;
    const char* role;
    bool editable;
    bool terminal;
    const char* report;
  };
  const Case cases[] = {
      {"entry", "text", true, false,
       "Role: Some(\"text\")\nEditable: Some(true)\nAction: INJECT (text field detected)"},
      {"button", "push button", false, false,
       "Role: Some(\"push button\")\nEditable: Some(false)\nAction: POPUP (not a text field)"},
      {"terminal", "terminal", true, true,
       "Role: Some(\"terminal\")\nEditable: Some(true)\nAction: INJECT (text field detected)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.widget);
    focus(c.widget, c.role);
    const auto check = check_focus();
    EXPECT_EQ(check.role, c.role);
    EXPECT_EQ(check.editable, c.editable);
    // The terminal hint the paste uses: the role lower-cased is "terminal".
    const auto role = linux::detect_focused_role_linux();
    ASSERT_TRUE(role);
    EXPECT_EQ(*role == "terminal", c.terminal);
    EXPECT_EQ(test_focus_detection(), c.report);
  }
}

// Our own process registers on the accessibility bus too, and its objects
// are answered by its GTK loop: the command's walk runs on the blocking pool
// while the loop keeps serving, and finds our own focused field.
TEST(FocusOwnProcess, CommandRunsOffTheGtkThreadAndSeesOurWindow) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(entry);

  auto iterate_until = [](auto done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(5ms);
    }
  };
  iterate_until([&] { return gtk_window_is_active(GTK_WINDOW(window)) != FALSE; }, 10s);

  std::string report;
  const std::string expected =
      "Role: Some(\"text\")\nEditable: Some(true)\nAction: INJECT (text field detected)";
  // The bridge registers asynchronously: ask again until the field shows.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (report != expected && std::chrono::steady_clock::now() < deadline) {
    auto future = asio::co_spawn(runtime::Runtime::global().task_executor(),
                                 test_focus_detection_async(), asio::use_future);
    iterate_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 20s);
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
    report = future.get();
  }
  EXPECT_EQ(report, expected);
  gtk_widget_destroy(window);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// An application whose window the focus left long ago but which keeps
// reporting an element focused (an office suite did, with a page tab and
// with a paragraph) decides nothing for the window that has the focus: the
// focused button still gets the response window, the focused entry its
// text, and the element kept for typing is the real one.
TEST(FocusOwner, StaleFocusedElementsOfOtherApplicationsAreIgnored) {
  // Listed by the registry before the application that has the focus.
  test::FakeDesktopSpec spec;
  spec.join_desktop = true;
  spec.apps = {test::fake_chain_app(2, "page tab"), test::fake_chain_app(2, "paragraph")};
  test::FakeAtspi stale(spec);
  ASSERT_TRUE(test::wait_for_focused_role("page tab"));

  auto app = test::GtkTestApp::start();
  struct Case {
    const char* widget;
    const char* role;
    std::optional<bool> editable;
  };
  const Case cases[] = {
      {"entry", "text", true},
      {"button", "push button", false},
      {"terminal", "terminal", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.widget);
    app->focus(c.widget);
    ASSERT_TRUE(test::wait_for_focused_role(c.role, 20s, app->pid()));
    const FocusCheck check = check_focus();
    EXPECT_EQ(check.role, c.role);
    EXPECT_EQ(check.editable, c.editable);
    EXPECT_EQ(linux::detect_focused_role_linux(), c.role);
    const auto kept = linux::FocusedText::find({});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->role(), c.role);
  }
}

}  // namespace
}  // namespace quorl::focus

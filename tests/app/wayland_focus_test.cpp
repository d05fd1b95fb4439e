// The session's focus check on a wlroots desktop (headless sway): foot has
// no accessibility, so the accessibility bus finds nothing focused; the
// compositor names foot, and the check says "terminal", which gives the
// paste its terminal chord and keeps the wand's copy chord from the
// terminal's program. A window the terminal table does not know stays
// unknown.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/session_wiring.hpp"
#include "inject/wayland_window.hpp"
#include "test_support.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using quorl::focus::FocusCheck;

::testing::AssertionResult focused_window_is(const std::string& app_id) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto desktop = quorl::inject::wayland::look();
    if (desktop && desktop->active_app_id == app_id) return ::testing::AssertionSuccess();
    std::this_thread::yield();
  }
  return ::testing::AssertionFailure() << app_id << " never had the focus";
}

TEST(FocusOnSway, TheCompositorTellsATerminalTheAccessibilityBusCannot) {
  struct Case {
    const char* app_id;
    FocusCheck expected;
  };
  const Case cases[] = {
      {"foot", FocusCheck{true, "terminal"}},
      {"com.example.notes", FocusCheck{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_id);
    std::vector<std::string> argv{"/usr/bin/foot", "--app-id", c.app_id, "sh", "-c",
                                  "cat >/dev/null"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t foot = -1;
    ASSERT_EQ(posix_spawn(&foot, args[0], nullptr, nullptr, args.data(), environ), 0);
    ASSERT_TRUE(focused_window_is(c.app_id));
    EXPECT_EQ(quorl::app::focus_port()->check_focus(), c.expected);
    ::kill(foot, SIGTERM);
    int status = 0;
    ::waitpid(foot, &status, 0);
  }
}

}  // namespace

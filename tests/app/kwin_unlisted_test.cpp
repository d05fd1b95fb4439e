// KDE Plasma's compositor (headless KWin 5.27) with no desktop entry that
// grants this program KWin's window list, as for a Quorl run from a build
// folder: the prerequisites report says what the user can do, and a paste
// into a window that nothing names (it may be Konsole, which tells the
// accessibility bus nothing) is typed rather than sent a Ctrl+V that a
// terminal's shell would read as ^V.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/prereq.hpp"
#include "fake_tools.hpp"
#include "inject/injector.hpp"
#include "inject/typing_tools.hpp"
#include "inject/wayland_window.hpp"
#include "test_support.hpp"
#include "wayland_desk.hpp"

namespace quorl::app {
namespace {

using namespace std::chrono_literals;
using namespace inject::testing;
using inject::injector::linux_impl::LinuxMethod;
using inject::injector::linux_impl::type_text_with;

TEST(KwinUnlisted, TheReportSaysKwinKeepsItsWindowListFromThisProgram) {
  auto desktop = inject::wayland::look();
  ASSERT_TRUE(desktop) << desktop.error();
  EXPECT_TRUE(inject::wayland::is_kwin(*desktop));
  EXPECT_FALSE(desktop->lists_toplevels);

  test::LogCapture logs("info");
  PrereqProbes probes;
  probes.tray = [] { return true; };
  const PrereqStatus report = build_prereq_report(kProgramTimeLimit, probes);
  EXPECT_EQ(report.window_list, "kwin-not-granted");
  EXPECT_TRUE(logs.contains(
      "KWin does not tell this Quorl which window has the keyboard: a terminal without "
      "accessibility (Konsole, foot, kitty) may get Ctrl+V instead of Ctrl+Shift+V."));
  // KWin offers wtype no virtual keyboard: the report does not send the
  // user to install it.
  EXPECT_FALSE(inject::tools::probe_wayland().virtual_keyboard);
}

// KWin keeps its list from this program; a compositor too busy to answer
// within the paste's wait says nothing either.
TEST(KwinUnlisted, APasteNothingCanPlaceIsTypedAndTheClipboardStays) {
  struct Case {
    const char* name;
    std::chrono::milliseconds window_look;
  };
  const Case cases[] = {
      {"KWin does not list its windows", std::chrono::minutes(10)},
      {"the compositor does not answer in time", 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolPath path({"wl-copy", "wl-paste"});
    add_fake_ydotool(path);
    set_clipboard("old");
    test::LogCapture log;
    const std::string text = "ls -l";
    inject::injector::linux_impl::Timings timings;
    timings.window_look = c.window_look;
    // The focus check found nothing: no answer.
    auto result = type_text_with(LinuxMethod::WaylandClipboard, text, std::nullopt, timings);
    ASSERT_TRUE(result) << result.error().render();
    EXPECT_TRUE(
        log.contains("Nothing names the focused window: typing the text instead of a chord"));
    const auto calls = lines_of(test::read_file(path.dir() / "ydotool.calls"));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].starts_with("[type]")) << calls[0];
    EXPECT_EQ(test::read_file(path.dir() / "typed"), text);
    EXPECT_EQ(clipboard_bytes(), "old");
  }
}

}  // namespace
}  // namespace quorl::app

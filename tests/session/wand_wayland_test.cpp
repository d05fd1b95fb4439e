// A wand start under Wayland where neither a compositor nor any clipboard or
// key tool can be reached, with the program's own selection and screenshot
// modules: the session still runs, with an empty context and the reasons in
// the log.
#include <gtest/gtest.h>

#include "app/session_wiring.hpp"
#include "fake_tools.hpp"
#include "fakes.hpp"
#include "session/screen_context.hpp"
#include "session/wand.hpp"
#include "test_support.hpp"

namespace quorl::session::test {
namespace {

TEST(WandOnBareWayland, TheSessionStartsWithAnEmptyContextAndTheReasonsLogged) {
  quorl::test::ScopedEnv session_type("XDG_SESSION_TYPE", "wayland");
  quorl::test::TempDir runtime_dir;
  quorl::test::ScopedEnv display("WAYLAND_DISPLAY", (runtime_dir / "wayland-absent").string());
  inject::testing::ToolPath tools;  // no wl-paste, wl-copy or ydotool
  quorl::test::LogCapture log;

  Rig rig(fast_timings(), true, [](Ports& p) {
    p.selection = app::selection_port();
    p.screenshot = app::screenshot_port();
  });
  install_wand_start(rig.engine, WandTimings{20ms, 1000ms});
  rig.keys->press('W');
  auto call = rig.gateway->stream(1);
  ASSERT_TRUE(wait_until([&] { return call->start_message().has_value(); }));
  rig.keys->release('W');
  ASSERT_TRUE(rig.wait_idle());

  const StartMessage start = *call->start_message();
  EXPECT_EQ(start.context_text, "");
  EXPECT_TRUE(start.screenshot_jpeg.empty());
  EXPECT_TRUE(start.command_mode);
  EXPECT_TRUE(log.contains(
      "Failed to copy selection: No tool available to simulate Ctrl+C on Wayland (install "
      "ydotool)"));
  bool primary_logged = false;
  bool screenshot_logged = false;
  for (const auto& m : log.messages()) {
    primary_logged |=
        m ==
        "Primary selection not used (under Wayland nothing tells which window holds it), "
        "copying the selection";
    screenshot_logged |=
        m.rfind("Screenshot capture failed: Failed to enumerate monitors: ", 0) == 0;
  }
  EXPECT_TRUE(primary_logged);
  EXPECT_TRUE(screenshot_logged);
  EXPECT_TRUE(log.contains("Wand context captured: 0 chars"));
  EXPECT_EQ(rig.events->payloads_of("result-text"), std::vector<std::string>{"hello"});
}

}  // namespace
}  // namespace quorl::session::test

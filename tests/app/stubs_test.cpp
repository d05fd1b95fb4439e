/*
 * Checks the platform stubs' fixed answers and logging, the screen-context switch, and how a
 * sound-settings command is chosen and run. sound_settings_command takes the desktops string and a
 * predicate for installed programs, so its rule is tested without touching PATH. The opening
 * functions are then run against fake programs: the desktop's panel wins over pavucontrol once
 * both exist, and a failing panel's exit status and standard error become the error text.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/sound_settings.hpp"
#include "app/stubs.hpp"
#include "runtime/runtime.hpp"
#include "session/screen_context.hpp"
#include "test_support.hpp"

namespace quorl::app {
namespace {

TEST(Stubs, FixedAnswers) {
  test::LogCapture logs("info");
  EXPECT_TRUE(check_mic_access());
  // Called twice to show that each call logs its line; those two messages are the only ones, so
  // every other stub here logs nothing at info or above.
  EXPECT_TRUE(check_mic_access());
  EXPECT_TRUE(request_mic_access());
  open_mic_settings();
  EXPECT_EQ(open_settings_unsupported().error(), "Not supported on this platform");
  EXPECT_EQ(get_location().error(), "Location services not available on this platform");
  EXPECT_EQ(request_location_permission().error(),
            "Location services not available on this platform");
  EXPECT_EQ(get_location_status(), "unavailable");
  EXPECT_FALSE(is_hotkey_active());
  EXPECT_EQ(
      logs.messages(),
      (std::vector<std::string>{
          "check_mic_access: nothing to ask on Linux; a session reports a missing microphone",
          "check_mic_access: nothing to ask on Linux; a session reports a missing microphone"}));

  std::promise<bool> imessage;
  asio::co_spawn(runtime::Runtime::global().task_executor(), check_imessage_local(),
                 [&](std::exception_ptr, bool v) { imessage.set_value(v); });
  EXPECT_FALSE(imessage.get_future().get());
}

TEST(Stubs, ScreenContextChoiceIsKeptAndLogged) {
  test::LogCapture logs("info");
  session::ScreenContext screen;
  EXPECT_TRUE(screen.enabled());
  set_wand_screenshot_enabled(screen, false);
  EXPECT_FALSE(screen.enabled());
  set_wand_screenshot_enabled(screen, true);
  EXPECT_TRUE(screen.enabled());
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Wand screenshot enabled: false",
                                                       "Wand screenshot enabled: true"}));
}

TEST(SoundSettings, TheDesktopsOwnPanelElseTheVolumeControlElseNone) {
  struct Case {
    const char* desktops;
    std::set<std::string> installed;
    std::optional<std::vector<std::string>> command;
  };
  using Argv = std::vector<std::string>;
  const Argv gnome = {"gnome-control-center", "sound"};
  const Argv kde = {"systemsettings", "kcm_pulseaudio"};
  const Argv volume = {"pavucontrol"};
  const std::set<std::string> all = {"gnome-control-center", "systemsettings", "pavucontrol"};
  // Desktop names match per colon-separated entry, ignoring case but only as whole names, so
  // GNOMEISH matches nothing. A desktop's own panel is used only for that desktop, and pavucontrol
  // serves any other desktop or a missing panel.
  for (const auto& c : std::vector<Case>{
           {"GNOME", all, gnome},
           {"ubuntu:GNOME", all, gnome},
           {"KDE", all, kde},
           {"kde", {"systemsettings"}, kde},
           {"XFCE", all, volume},
           {"", all, volume},
           {"GNOME", {"pavucontrol"}, volume},
           {"KDE", {"gnome-control-center"}, std::nullopt},
           {"GNOMEISH", {"gnome-control-center"}, std::nullopt},
           {"", {}, std::nullopt},
       }) {
    const auto found = sound_settings_command(
        c.desktops, [&](const std::string& name) { return c.installed.contains(name); });
    EXPECT_EQ(found, c.command) << c.desktops;
  }
}

TEST(SoundSettings, OpensThePanelFoundOnPathAndReportsOneThatFails) {
  test::FakePrograms fakes;
  fakes.isolate({});
  fakes.add_which();
  test::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
  // With only the fake which present nothing is found, and opening reports the same unsupported
  // text as the stub.
  EXPECT_FALSE(microphone_settings_available());
  EXPECT_EQ(open_microphone_settings().error(), "Not supported on this platform");

  fakes.add_simple("pavucontrol", "");
  EXPECT_TRUE(microphone_settings_available());
  EXPECT_TRUE(open_microphone_settings());
  // On GNOME the panel is preferred over pavucontrol as soon as it exists, even though running it
  // fails.
  fakes.add("gnome-control-center",
            "echo 'Running gnome-control-center is only supported under GNOME' >&2; exit 1");
  EXPECT_EQ(open_microphone_settings().error(),
            "gnome-control-center exited with status 1: Running gnome-control-center is only "
            "supported under GNOME");
  // Only one call is recorded, from the successful open: the failing panel did not fall back to
  // pavucontrol.
  EXPECT_EQ(fakes.calls("pavucontrol"), std::vector<std::string>{""});
}

}  // namespace
}  // namespace quorl::app

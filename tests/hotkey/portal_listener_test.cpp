// The portal listener against a fake GlobalShortcuts portal on the desktop
// harness's private session bus.
#include "hotkey/portal_listener.hpp"

#include <future>

#include <gtest/gtest.h>

#include "fake_portal.hpp"
#include "hotkey_test_util.hpp"
#include "test_support.hpp"

namespace quorl::hotkey::wayland {
namespace {

using namespace std::chrono_literals;
using testing::Collected;
using testing::FakePortal;
using testing::wait_until;

// Runs start_wayland_listener as a coroutine on the global task executor and hands its Status to
// the test through result; the stop source ends it.
class PortalTest : public testing::ListenerFixture {
 protected:
  PortalTest() : ListenerFixture("debug") {}
  void TearDown() override {
    ListenerFixture::TearDown();
    // result is still valid only if the test never called finished. In that case the listener is
    // stopped here and must end within 30s, before the fixture's context goes away.
    if (result.valid()) {
      stop.request_stop();
      EXPECT_EQ(result.wait_for(30s), std::future_status::ready);
    }
  }
  void start() {
    Options options;
    options.stop = stop.get_token();
    // Held in a shared_ptr so the promise survives the copies of the completion handler; an
    // exception becomes the error "exception".
    auto promise = std::make_shared<std::promise<Status>>();
    result = promise->get_future();
    asio::co_spawn(runtime::Runtime::global().task_executor(),
                   start_wayland_listener(context, options),
                   [promise](std::exception_ptr e, Status s) {
                     promise->set_value(e ? fail("exception") : std::move(s));
                   });
  }
  bool listening() {
    return wait_until(
        [&] { return logs.contains("Wayland GlobalShortcuts listener started (toggle mode)"); });
  }
  // Resets result after reading it, so TearDown does not wait on a future that is already
  // consumed.
  Status finished() {
    EXPECT_EQ(result.wait_for(30s), std::future_status::ready);
    auto s = result.get();
    result = {};
    return s;
  }

  std::stop_source stop;
  std::future<Status> result;
};

TEST_F(PortalTest, RegistersTwoShortcutsAndTogglesOnActivation) {
  FakePortal portal;
  ASSERT_TRUE(portal.start());
  start();
  ASSERT_TRUE(listening());
  const std::vector<std::string> expected_lines = {
      "Initializing Wayland GlobalShortcuts portal", "GlobalShortcuts session created",
      "Shortcuts registration requested", "Wayland GlobalShortcuts listener started (toggle mode)",
      "Configure your shortcut in system settings, then press it to toggle recording"};
  ASSERT_TRUE(wait_until([&] { return logs.messages().size() >= expected_lines.size(); }));
  EXPECT_EQ(logs.messages(), expected_lines);

  auto bound = portal.bound();
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(bound->session, portal.session_handle());
  EXPECT_EQ(bound->shortcuts,
            "[('voice-toggle', {'description': <'Toggle Voice Typing'>}), "
            "('wand-toggle', {'description': <'Toggle Magic Wand'>})]");
  EXPECT_EQ(bound->parent_window, "");
  EXPECT_TRUE(bound->options.starts_with("{'handle_token': <'")) << bound->options;

  // Traced: with recording false, voice-toggle starts dictation; with recording true, voice-toggle
  // stops it and wand-toggle gives WandStop. something-else is logged but sends nothing; with
  // recording false again, wand-toggle gives WandStart.
  portal.activate("voice-toggle");
  ASSERT_TRUE(wait_until([&] { return got.actions().size() == 1; }));
  recording = true;
  portal.activate("voice-toggle");
  ASSERT_TRUE(wait_until([&] { return got.actions().size() == 2; }));
  // Either shortcut stops whatever session is recording.
  portal.activate("wand-toggle");
  ASSERT_TRUE(wait_until([&] { return got.actions().size() == 3; }));
  portal.activate("something-else");
  recording = false;
  portal.activate("wand-toggle");
  ASSERT_TRUE(wait_until([&] { return got.actions().size() == 4; }));
  EXPECT_EQ(got.actions(),
            (std::vector<std::string>{"DictationStart", "DictationStop", "WandStop", "WandStart"}));
  EXPECT_EQ(got.events(),
            (std::vector<std::string>{"hotkey-pressed", "hotkey-released", "wand-hotkey-released",
                                      "wand-hotkey-pressed"}));
  for (const auto* line : {"Shortcut activated: voice-toggle", "Toggle: starting recording",
                           "Toggle: stopping recording", "Wand toggle: stopping",
                           "Wand toggle: starting", "Shortcut activated: something-else"}) {
    EXPECT_TRUE(logs.contains(line)) << line;
  }
}

// Only the portal's own Activated for its own session should count. The spoofed pair and the
// signal for a foreign session go out before wand-toggle, and WandStart is then expected as the
// only action.
TEST_F(PortalTest, ActivationsFromOthersOrForOtherSessionsAreIgnored) {
  FakePortal portal;
  ASSERT_TRUE(portal.start());
  start();
  ASSERT_TRUE(listening());
  // Another client of the bus, sent to us directly and broadcast.
  testing::spoof_activation(portal.client(), portal.session_handle(), "voice-toggle");
  // The portal itself, about a session that is not ours.
  portal.activate("voice-toggle", "/org/freedesktop/portal/desktop/session/1_1/other");
  portal.activate("wand-toggle");
  ASSERT_TRUE(wait_until([&] { return got.actions().size() >= 1; }));
  EXPECT_EQ(got.actions(), std::vector<std::string>{"WandStart"});
  EXPECT_FALSE(logs.contains("Shortcut activated: voice-toggle"));
}

// Releasing the portal's name ends the listener with a success Status, not an error.
TEST_F(PortalTest, ThePortalLeavingEndsTheListenerNormally) {
  FakePortal portal;
  ASSERT_TRUE(portal.start());
  start();
  ASSERT_TRUE(listening());
  portal.vanish();
  EXPECT_TRUE(finished().has_value());
}

// The portal answers CreateSession with a nonzero code and no session handle, so the listener
// fails before BindShortcuts after exactly one session request.
TEST_F(PortalTest, RefusedSessionIsAnErrorBeforeAnyBind) {
  FakePortal portal(FakePortal::Config{.refuse_session = true});
  ASSERT_TRUE(portal.start());
  start();
  auto status = finished();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "the portal refused the session (cancelled)");
  EXPECT_EQ(portal.sessions_created(), 1);
  EXPECT_FALSE(portal.bound().has_value());
  EXPECT_FALSE(logs.contains("GlobalShortcuts session created"));
}

// Only the interface without GlobalShortcuts is exported, so the listener fails before creating
// any session, and its error names the missing interface.
TEST_F(PortalTest, PortalWithoutGlobalShortcutsIsAnError) {
  FakePortal portal(FakePortal::Config{.shortcuts_interface = false});
  ASSERT_TRUE(portal.start());
  start();
  auto status = finished();
  ASSERT_FALSE(status.has_value());
  EXPECT_NE(status.error().find("org.freedesktop.portal.GlobalShortcuts"), std::string::npos)
      << status.error();
  EXPECT_EQ(portal.sessions_created(), 0);
}

// Calls the toggles directly with a plain recording flag; each returns true when it starts and
// false when it stops.
TEST(PortalToggles, DecideOnTheRecordingFlag) {
  Collected got;
  auto hotkeys = testing::fresh_hotkeys(got);
  bool recording = false;
  Context context{hotkeys.get(), &got.recorder(),
                  nullptr,       [&] { return recording; },
                  nullptr,       runtime::Runtime::global().executor()};
  test::LogCapture logs;
  EXPECT_TRUE(toggle_recording(context));
  recording = true;
  EXPECT_FALSE(toggle_wand(context));
  EXPECT_EQ(got.actions(), (std::vector<std::string>{"DictationStart", "WandStop"}));
  EXPECT_NE(logs.lines()[0].find("INFO  quorl] Toggle: starting recording"), std::string::npos);
  // A closed action channel only logs; the event still goes out.
  got.close();
  EXPECT_FALSE(toggle_recording(context));
  EXPECT_EQ(got.events().back(), "hotkey-released");
  EXPECT_TRUE(logs.contains("Failed to send hotkey action: SendError(DictationStop)"));
}

}  // namespace
}  // namespace quorl::hotkey::wayland

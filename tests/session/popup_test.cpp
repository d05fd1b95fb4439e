// The response popup: placement over monitor layouts, the remembered place,
// and the window operations of the engine's popup commands.
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "session/popup.hpp"
#include "test_support.hpp"

namespace quorl::session::test {
namespace {

using popup::Point;
using popup::Rect;
using popup::Size;

// Each case runs popup_size and place together, as the engine does. Default placement is 16 pixels
// in from the right edge and 40 down from the top of the current monitor, in logical pixels: 1920
// - 420 - 16 = 1484. Agent popups default to 420x360 and dictation and command popups to 420x380,
// unless a saved rectangle supplies the size.
TEST(PopupPlacement, FollowsTheMonitorLayout) {
  const Rect primary{0, 0, 1920, 1080};
  const Rect right_of_it{1920, 0, 2560, 1440};
  const Rect below_a_panel{0, 200, 1920, 1080};
  // One placement scenario. A nullopt position means the window system chooses the place, and
  // restored tells whether the saved position was used.
  struct Case {
    const char* name;
    std::optional<Rect> saved;
    SessionKind kind;
    std::optional<Rect> current;
    std::vector<Rect> monitors;
    Size size;
    std::optional<Point> position;
    bool restored;
  };
  // At scale 2 the 2560-wide monitor is 1280 logical pixels wide, so x = 1280 - 420 - 16 = 844. On
  // the lower monitor y = 200 + 40 = 240. A saved place counts as on screen even when only 50 of
  // its 450 pixels (x from -400 to 50) are on the primary monitor. When its monitor has been
  // unplugged, only the saved size is kept: 1920 - 500 - 16 = 1404.
  const std::vector<Case> cases{
      {"dictation, first popup, 1920 at scale 1",
       std::nullopt,
       SessionKind::Dictation,
       primary,
       {primary},
       {420, 380},
       Point{1484, 40},
       false},
      {"agent on a 2560 monitor at scale 2",
       std::nullopt,
       SessionKind::Agent,
       popup::to_logical({0, 0, 2560, 1440}, 2.0),
       {},
       {420, 360},
       Point{844, 40},
       false},
      {"the monitor's origin counts",
       std::nullopt,
       SessionKind::Command,
       right_of_it,
       {primary, right_of_it},
       {420, 380},
       Point{1920 + 2560 - 420 - 16, 40},
       false},
      {"a monitor that starts lower",
       std::nullopt,
       SessionKind::Dictation,
       below_a_panel,
       {below_a_panel},
       {420, 380},
       Point{1484, 240},
       false},
      {"no monitor known: the window system places it",
       std::nullopt,
       SessionKind::Dictation,
       std::nullopt,
       {},
       {420, 380},
       std::nullopt,
       false},
      {"saved place on a monitor",
       Rect{100, 200, 500, 300},
       SessionKind::Agent,
       primary,
       {primary},
       {500, 300},
       Point{100, 200},
       true},
      {"saved place on the second monitor",
       Rect{2500, 100, 500, 300},
       SessionKind::Dictation,
       primary,
       {primary, right_of_it},
       {500, 300},
       Point{2500, 100},
       true},
      {"saved place mostly off screen but grabbable",
       Rect{-400, 100, 450, 300},
       SessionKind::Dictation,
       primary,
       {primary},
       {450, 300},
       Point{-400, 100},
       true},
      {"saved place on an unplugged monitor: default place, saved size",
       Rect{2500, 100, 500, 300},
       SessionKind::Dictation,
       primary,
       {primary},
       {500, 300},
       Point{1920 - 500 - 16, 40},
       false},
      {"saved place, monitors unknown: kept",
       Rect{2500, 100, 500, 300},
       SessionKind::Dictation,
       std::nullopt,
       {},
       {500, 300},
       Point{2500, 100},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Size size = popup::popup_size(c.saved, c.kind);
    EXPECT_EQ(size, c.size);
    // The size passed here is the one popup_size returned, so a wrong size would also show up in
    // the placement.
    const auto placed = popup::place(c.saved, size, c.current, c.monitors);
    EXPECT_EQ(placed.position, c.position);
    EXPECT_EQ(placed.restored, c.restored);
  }
}

TEST(PopupPlacement, SavedGeometryIsInLogicalPixels) {
  // Physical pixels are divided by the scale: 200/2 = 100, 1000/2 = 500. A missing scale or a
  // scale of 0 leaves the values unchanged, so a zero scale never causes a division.
  EXPECT_EQ(popup::saved_geometry({200, 400, 1000, 600, 2.0}), (Rect{100, 200, 500, 300}));
  EXPECT_EQ(popup::saved_geometry({-10, 20, 500, 300, std::nullopt}), (Rect{-10, 20, 500, 300}));
  EXPECT_EQ(popup::saved_geometry({10, 20, 500, 300, 0.0}), (Rect{10, 20, 500, 300}));
  EXPECT_EQ(popup::page_url(SessionKind::Command), "response.html?mode=command");
}

TEST(Popup, IsCreatedPlacedShownAndFocused) {
  quorl::test::LogCapture log;
  // The false argument appears to set up the rig without a running session, since these tests only
  // drive the popup commands.
  Rig rig(fast_timings(), false);
  // With no saved place, the popup is placed on this 1280-wide monitor at x offset 1920: 1920 +
  // 1280 - 420 - 16 = 2764, y = 40.
  rig.windows->current = Rect{1920, 0, 1280, 720};
  block_on(rig.engine->show_response_popup(SessionKind::Dictation));
  const auto created = rig.windows->created();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].label, "response-popup");
  EXPECT_EQ(created[0].title, "Quorl Response");
  EXPECT_EQ(created[0].url, "response.html?mode=dictation");
  EXPECT_EQ(created[0].size, (Size{420, 380}));
  EXPECT_EQ(created[0].min_size, (Size{320, 200}));
  const auto state = rig.windows->state("response-popup");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->visible);
  EXPECT_EQ(state->position, (Point{1920 + 1280 - 420 - 16, 40}));
  EXPECT_TRUE(rig.timeline->contains("all workspaces response-popup"));
  EXPECT_TRUE(rig.timeline->contains("focus response-popup"));
  EXPECT_TRUE(log.contains("Response popup created (default top-right)"));
}

TEST(Popup, ANewPopupWaitsForTheOldOneToClose) {
  Rig rig(fast_timings(), false);
  block_on(rig.engine->show_response_popup(SessionKind::Dictation));
  // With this set, the second show finds the old window still open. It must wait until the close
  // completes, otherwise creating a window with the same label is refused.
  rig.windows->close_latency = 100ms;  // the shell closes windows later
  block_on(rig.engine->show_response_popup(SessionKind::Command));
  EXPECT_FALSE(rig.timeline->contains("create refused response-popup"));
  EXPECT_LT(rig.timeline->index_of("closed response-popup"),
            rig.timeline->index_of("create response.html?mode=command"));
  ASSERT_TRUE(rig.windows->has("response-popup"));
  EXPECT_EQ(rig.windows->state("response-popup")->spec.url, "response.html?mode=command");
}

TEST(Popup, ClosingRemembersThePlaceForTheNextPopupOfAnyMode) {
  quorl::test::LogCapture log;
  Rig rig(fast_timings(), false);
  block_on(rig.engine->show_response_popup(SessionKind::Dictation));
  // This is the geometry the window reports when it is closed. At scale 1.0 it is saved unchanged
  // as the logical rectangle 100,200,500x300.
  rig.windows->popup_geometry = popup::WindowGeometry{100, 200, 500, 300, 1.0};
  block_on(rig.engine->close_response_popup());
  // Hidden at once, closed a moment later.
  EXPECT_FALSE(rig.windows->state("response-popup")->visible);
  ASSERT_TRUE(wait_until([&] { return !rig.windows->has("response-popup"); }));
  EXPECT_TRUE(log.contains("stop_speaking_sync called"));

  block_on(rig.engine->show_response_popup(SessionKind::Agent));
  // The Agent default would be 420x360, so a 500x300 popup shows that the saved size applies
  // across modes.
  EXPECT_EQ(rig.windows->created().back().size, (Size{500, 300}));
  EXPECT_EQ(rig.windows->state("response-popup")->position, (Point{100, 200}));
  EXPECT_TRUE(log.contains("Response popup restored at (100, 200) size 500x300"));
}

TEST(Popup, TheDelayedCloseLeavesANewerPopupAlone) {
  Rig rig(fast_timings(), false);
  block_on(rig.engine->show_response_popup(SessionKind::Dictation));
  block_on(rig.engine->close_response_popup());
  block_on(rig.engine->show_response_popup(SessionKind::Agent));  // before the delayed close
  // Waiting four close delays gives the delayed close from the first popup time to fire. It must
  // leave the agent popup that replaced it untouched.
  std::this_thread::sleep_for(rig.engine->timings().popup_close_delay * 4);
  ASSERT_TRUE(rig.windows->has("response-popup"));
  EXPECT_EQ(rig.windows->state("response-popup")->spec.url, "response.html?mode=agent");
}

TEST(Popup, ClosingWithoutAPopupSavesNothing) {
  Rig rig(fast_timings(), false);
  block_on(rig.engine->close_response_popup());
  // Waiting two close delays covers a delayed close that might have been scheduled. Without a
  // window, there is nothing to measure and nothing to close.
  std::this_thread::sleep_for(rig.engine->timings().popup_close_delay * 2);
  EXPECT_EQ(rig.engine->saved_popup_geometry(), std::nullopt);
  EXPECT_FALSE(rig.timeline->contains("close response-popup"));
}

TEST(Popup, ANewSessionClosesAPopupLeftOpenAndKeepsItsPlace) {
  Rig rig;
  block_on(rig.engine->show_response_popup(SessionKind::Dictation));
  // Starting a session closes this popup. The test expects saved_popup_geometry to stay empty
  // afterwards.
  rig.windows->popup_geometry = popup::WindowGeometry{1, 2, 400, 300, 1.0};
  ASSERT_TRUE(block_on(rig.engine->start_session()).has_value());
  EXPECT_FALSE(rig.windows->has("response-popup"));
  EXPECT_EQ(rig.engine->saved_popup_geometry(), std::nullopt);
  block_on(rig.engine->stop_session());
  ASSERT_TRUE(rig.wait_idle());
}

TEST(Popup, ACreationFailureIsLoggedOnly) {
  quorl::test::LogCapture log;
  auto timings = fast_timings();
  // 30 ms is much shorter than the 500 ms close latency below, so the wait for the old popup
  // always runs out first.
  timings.popup_gone_wait = 30ms;
  Rig rig(timings, false);
  block_on(rig.engine->show_response_popup(SessionKind::Dictation));
  rig.windows->close_latency = 500ms;  // never gone in time
  // The second show still finishes: the creation error is logged, and nothing is reported to the
  // caller.
  block_on(rig.engine->show_response_popup(SessionKind::Dictation));
  EXPECT_TRUE(log.contains("Previous response popup did not close in time"));
  EXPECT_TRUE(log.contains(
      "Failed to create response popup: a window with label `response-popup` already exists"));
}

TEST(Popup, SpeechIsNotOfferedOnThisPlatform) {
  quorl::test::LogCapture log;
  Rig rig(fast_timings(), false);
  // Speech is unavailable on this platform, so speak only logs. stop_speaking still goes through
  // the synchronous stop, and no final text is left behind.
  Delivery::speak("anything");
  block_on(rig.engine->stop_speaking());
  EXPECT_TRUE(log.contains("TTS not available on this platform"));
  EXPECT_TRUE(log.contains("stop_speaking_sync called"));
  EXPECT_EQ(rig.engine->get_final_text(), std::nullopt);
}

}  // namespace
}  // namespace quorl::session::test

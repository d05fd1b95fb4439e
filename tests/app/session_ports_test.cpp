// The program's adapters of the session ports when their modules throw:
// each answers as the port's failure, with the log line the engine wrote
// when it caught the same itself, and a session goes on as after that
// failure.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/session_wiring.hpp"
#include "fakes.hpp"
#include "test_support.hpp"

namespace quorl::session::test {
namespace {

[[noreturn]] void crash(const char* what) {
  throw std::runtime_error(what);
}

TEST(SessionPorts, AModuleThatThrowsIsThePortsFailure) {
  quorl::test::LogCapture log;

  const FocusCheck focus = app::focus_port([]() -> FocusCheck { crash("no bus"); })->check_focus();
  EXPECT_FALSE(focus.editable.has_value());  // inconclusive
  EXPECT_FALSE(focus.role.has_value());

  const Status typed = app::injector_port([](const std::string&, std::optional<bool>,
                                             std::chrono::steady_clock::time_point) -> Status {
                         crash("xdo crashed");
                       })->type_text("hello", std::nullopt, std::chrono::steady_clock::now());
  EXPECT_EQ(typed, Status(fail("Internal error")));
  EXPECT_TRUE(log.contains("Injection thread panicked: xdo crashed"));

  const auto shot = app::screenshot_port([]() -> Result<std::vector<std::uint8_t>> {
                      crash("xcb went away");
                    })->capture_full_screen();
  EXPECT_EQ(shot, (Result<std::vector<std::uint8_t>>(fail("xcb went away"))));
  EXPECT_TRUE(log.contains("Screenshot task panicked: xcb went away"));

  const auto capture = app::capture_port(executor(), [](std::uint64_t) -> audio::capture::Capture {
                         crash("Resource temporarily unavailable");
                       })->start(1);
  ASSERT_FALSE(capture.has_value());
  EXPECT_EQ(capture.error(), "Resource temporarily unavailable");
}

TEST(SessionPorts, ASessionWhoseFocusCheckAndTypingThrowShowsItsTextInThePopup) {
  Rig rig(fast_timings(), true, [](Ports& ports) {
    ports.focus = app::focus_port([]() -> FocusCheck { crash("no bus"); });
    ports.injector = app::injector_port(
        [](const std::string&, std::optional<bool>,
           std::chrono::steady_clock::time_point) -> Status { crash("xdo crashed"); });
  });
  ASSERT_TRUE(block_on(rig.engine->start_session()).has_value());
  auto call = rig.gateway->stream(1);
  ASSERT_TRUE(wait_until([&] { return call->start_message().has_value(); }));
  block_on(rig.engine->stop_session());
  ASSERT_TRUE(rig.wait_idle());

  // The focus check was inconclusive, so the text was typed; the typing
  // failed, so the popup shows it.
  const auto lines = rig.events->lines();
  const std::vector<std::string> tail(
      std::find(lines.begin(), lines.end(), "state-changed \"processing\""), lines.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"state-changed \"processing\"", "state-changed \"injecting\"",
                                      "injection-error \"Internal error\"", "result-text \"hello\"",
                                      "state-changed \"idle\""}));
  ASSERT_EQ(rig.windows->created().size(), 1u);
  EXPECT_EQ(rig.windows->created()[0].url, "response.html?mode=dictation");
}

}  // namespace
}  // namespace quorl::session::test

// Scripted presses, releases, page commands and gateway replies against the
// engine with the fake key listeners: which session each stop reaches, who
// keeps the microphone and the lock, and what is delivered.
#include <gtest/gtest.h>

#include <algorithm>

#include "fakes.hpp"
#include "test_support.hpp"

namespace quorl::session::test {
namespace {

struct Step {
  std::string what;
  std::function<void(Rig&)> run;
};

Step press(char key) {
  return {std::string("press ") + key, [key](Rig& r) { r.keys->press(key); }};
}
Step release(char key) {
  return {std::string("release ") + key, [key](Rig& r) { r.keys->release(key); }};
}
Step pause(std::chrono::milliseconds ms) {
  return {"sleep", [ms](Rig&) { std::this_thread::sleep_for(ms); }};
}
// The n-th call has sent its start message: the session streams.
Step streaming(std::size_t n) {
  return {"streaming " + std::to_string(n), [n](Rig& r) {
            auto call = r.gateway->stream(n);
            ASSERT_TRUE(call);
            ASSERT_TRUE(wait_until([&] { return call->start_message().has_value(); }));
          }};
}
Step stop_sent(std::size_t n) {
  return {"stop sent " + std::to_string(n), [n](Rig& r) {
            auto call = r.gateway->stream(n);
            ASSERT_TRUE(wait_until([&] { return call->stop_sent.load(); }));
          }};
}
Step idle() {
  return {"idle", [](Rig& r) { ASSERT_TRUE(r.wait_idle()); }};
}
asio::awaitable<void> run_page_start(std::shared_ptr<SessionEngine> engine) {
  auto started = co_await engine->start_session();
  (void)started;
}
Step page_start() {
  return {"page start_session",
          [](Rig& r) { runtime::spawn(executor(), run_page_start(r.engine), "page start"); }};
}
Step tray_stop() {
  return {"tray stop", [](Rig& r) { r.engine->stop_request(); }};
}
Step recording(bool expected) {
  return {"recording?", [expected](Rig& r) { EXPECT_EQ(r.engine->recording(), expected); }};
}

struct CallExpectation {
  std::size_t call;
  // The step after which the call's stop request must come; none: the call
  // never sends one (its session was superseded or failed).
  std::optional<int> stopped_after;
};

struct Scenario {
  const char* name;
  std::vector<GatewayScript> scripts;  // per call, in order; default afterwards
  std::vector<Step> steps;
  std::vector<CallExpectation> calls;
  std::vector<std::string> results;  // "result-text" payloads
  std::size_t connects;
  Timings timings = fast_timings();
};

GatewayScript no_reply() {
  GatewayScript s;
  s.reply_on_stop = false;
  return s;
}
GatewayScript replying(std::string text) {
  GatewayScript s;
  s.final_text = std::move(text);
  return s;
}
GatewayScript refusing() {
  GatewayScript s;
  s.connect_error = "transport error";
  return s;
}
Timings with_safety(std::chrono::milliseconds safety) {
  auto t = fast_timings();
  t.safety_stop = safety;
  return t;
}

std::vector<Scenario> scenarios() {
  return {
      {"hold and release",
       {},
       {press('D'), streaming(1), pause(300ms), release('D'), idle()},
       {{1, 3}},
       {"hello"},
       1},
      {"tap: the release beats the session's start",
       {},
       {press('D'), release('D'), idle()},
       {{1, 1}},
       {"hello"},
       1},
      {"re-press during the result wait keeps the new session's key",
       {no_reply(), replying("two")},
       {press('D'), streaming(1), pause(250ms), release('D'), stop_sent(1), press('D'),
        streaming(2), pause(600ms), recording(true), release('D'), idle()},
       {{1, 3}, {2, 9}},
       {"two"},
       2},
      {"a release after the safety stop is not carried into the next session",
       {},
       {press('D'), stop_sent(1), idle(), release('D'), press('D'), streaming(2), pause(600ms),
        release('D'), idle()},
       {{1, 0}, {2, 7}},
       {"hello", "hello"},
       2,
       with_safety(1200ms)},
      {"a session that failed while its key was held leaves no stop behind",
       {refusing()},
       {press('D'), idle(), pause(50ms), release('D'), press('D'), streaming(2), pause(600ms),
        release('D'), idle()},
       {{1, std::nullopt}, {2, 7}},
       {"hello"},
       2},
      {"two stops for one session (release and tray) stop only that session",
       {},
       {press('D'), streaming(1), pause(250ms), release('D'), tray_stop(), idle(), press('D'),
        streaming(2), pause(600ms), release('D'), idle()},
       {{1, 3}, {2, 9}},
       {"hello", "hello"},
       2},
      {"a page start takes over a held session, which keeps nothing of the new one",
       {},
       {press('D'), streaming(1), page_start(), streaming(2), pause(400ms), recording(true),
        release('D'), idle()},
       {{1, std::nullopt}, {2, 6}},
       {"hello"},
       2},
      {"a tap during a take-over stops the new session, not the old one",
       {},
       {page_start(), streaming(1), press('D'), release('D'), idle()},
       {{1, std::nullopt}, {2, 3}},
       {"hello"},
       2},
      {"the stop of an abandoned start is dropped",
       {},
       {press('W'), release('W'), pause(100ms), press('D'), streaming(1), pause(600ms),
        release('D'), idle()},
       {{1, 6}},
       {"hello"},
       1},
      {"agent key held past the hold, then released",
       {},
       {press('A'), pause(400ms), streaming(1), release('A'), idle()},
       {{1, 3}},
       {"hello"},
       1},
      {"agent key tapped starts nothing",
       {},
       {press('A'), release('A'), pause(400ms), recording(false)},
       {},
       {},
       0},
      {"dictation over a running agent session; the agent key's release is dropped",
       {},
       {press('A'), pause(400ms), streaming(1), press('D'), streaming(2), pause(400ms),
        release('D'), stop_sent(2), release('A'), idle()},
       {{1, std::nullopt}, {2, 6}},
       {"hello"},
       2},
  };
}

class Interleaving : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Interleaving, EachStopReachesItsOwnSession) {
  const Scenario scenario = scenarios()[GetParam()];
  SCOPED_TRACE(scenario.name);
  Rig rig(scenario.timings);
  for (const auto& s : scenario.scripts) rig.gateway->queue_script(s);

  for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
    rig.timeline->add("step " + std::to_string(i));
    SCOPED_TRACE("step " + std::to_string(i) + ": " + scenario.steps[i].what);
    scenario.steps[i].run(rig);
    if (::testing::Test::HasFatalFailure()) return;
  }
  ASSERT_TRUE(wait_until([&] { return !rig.engine->recording() && rig.capture->all_stopped(); }));

  EXPECT_EQ(rig.gateway->calls(), scenario.connects);
  EXPECT_EQ(rig.events->payloads_of("result-text"), scenario.results);
  for (const auto& expected : scenario.calls) {
    SCOPED_TRACE("call " + std::to_string(expected.call));
    auto call = rig.gateway->stream(expected.call);
    ASSERT_TRUE(call);
    const long stop_at = rig.timeline->index_of("s" + std::to_string(expected.call) + " stop");
    if (!expected.stopped_after) {
      EXPECT_EQ(stop_at, -1);
      continue;
    }
    ASSERT_GE(stop_at, 0);
    EXPECT_GT(stop_at, rig.timeline->index_of("step " + std::to_string(*expected.stopped_after)));
    // Stopped by its stop, not left streaming until the safety deadline
    // (unless that is the scenario).
    if (scenario.timings.safety_stop >= 3s) {
      EXPECT_LT(call->stop_time - call->start_time, 2s);
    }
  }
  // Each microphone belongs to its session: none was closed by another
  // session's end, and none stayed open.
  for (std::size_t n = 1; n <= rig.capture->count(); ++n) {
    auto mic = rig.capture->capture(n);
    if (n > rig.gateway->calls()) continue;
    const auto call = rig.gateway->stream(n);
    const long stop_at = rig.timeline->index_of("s" + std::to_string(n) + " stop");
    if (stop_at >= 0) {
      const long mic_stop = rig.timeline->index_of("mic" + std::to_string(n) + " stop");
      EXPECT_LT(mic_stop, stop_at) << "mic " << n;
      // The microphone stayed open until its own session stopped streaming.
      for (const auto& c : call->chunks()) EXPECT_EQ(chunk_generation(c), mic->generation);
    }
  }
  EXPECT_TRUE(rig.capture->all_stopped());
}

INSTANTIATE_TEST_SUITE_P(Table, Interleaving, ::testing::Range<std::size_t>(0, scenarios().size()));

TEST(Interleaving, AForcedTakeOverEndsTheOldSessionQuietly) {
  quorl::test::LogCapture log;
  Rig rig;
  rig.keys->press('D');
  auto old_call = rig.gateway->stream(1);
  ASSERT_TRUE(wait_until([&] { return old_call->start_message().has_value(); }));
  ASSERT_TRUE(block_on(rig.engine->start_session()).has_value());
  auto new_call = rig.gateway->stream(2);
  ASSERT_TRUE(wait_until([&] { return old_call->closed.load(); }));
  ASSERT_TRUE(wait_until([&] { return new_call->start_message().has_value(); }));

  EXPECT_TRUE(log.contains("Force-cleaning stale session"));
  EXPECT_TRUE(rig.engine->recording());                   // the new session's lock
  EXPECT_TRUE(rig.capture->capture(1)->stopped.load());   // the old microphone
  EXPECT_FALSE(rig.capture->capture(2)->stopped.load());  // not the new one
  EXPECT_FALSE(old_call->stop_sent.load());
  EXPECT_EQ(rig.events->lines(),
            (std::vector<std::string>{"state-changed \"connecting\"", "state-changed \"listening\"",
                                      "state-changed \"idle\"", "state-changed \"connecting\"",
                                      "state-changed \"listening\""}));
  rig.keys->release('D');
  ASSERT_TRUE(rig.wait_idle());
  EXPECT_EQ(rig.count("state-changed \"processing\""), 1);
  EXPECT_EQ(rig.userdata->history().size(), 1u);
}

TEST(Interleaving, AStartDuringTheResultWaitCancelsItWithoutForce) {
  quorl::test::LogCapture log;
  // Neither the take-over's patience nor the result wait runs out on a
  // loaded machine before the cancel has done its work: only a start that
  // failed to cut the wait short forces the session out or waits it out.
  auto timings = fast_timings();
  timings.lock_polls = 1'000'000;
  timings.wait_dictation = 60s;
  Rig rig(timings);
  rig.gateway->queue_script(no_reply());
  ASSERT_TRUE(block_on(rig.engine->start_session()).has_value());
  auto first = rig.gateway->stream(1);
  ASSERT_TRUE(wait_until([&] { return first->start_message().has_value(); }));
  block_on(rig.engine->stop_session());
  ASSERT_TRUE(wait_until([&] { return first->stop_sent.load(); }));

  const auto asked = Clock::now();
  ASSERT_TRUE(block_on(rig.engine->start_session()).has_value());
  EXPECT_LT(Clock::now() - asked, rig.engine->timings().wait_dictation);
  EXPECT_TRUE(log.contains("LLM wait cancelled by new session request"));
  EXPECT_FALSE(log.contains("Force-cleaning stale session"));
  block_on(rig.engine->stop_session());
  ASSERT_TRUE(rig.wait_idle());
  EXPECT_EQ(rig.events->payloads_of("result-text"), std::vector<std::string>{"hello"});
}

TEST(Interleaving, AgentHoldRacingItsReleaseNeverLeavesASessionRunning) {
  // The release lands just before, at or just after the hold elapses. Either
  // no session starts, or the one that starts is stopped by that release.
  auto timings = fast_timings();
  timings.agent_hold = 3ms;
  timings.min_audio = 20ms;
  Rig rig(timings);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    rig.keys->press('A');
    std::this_thread::sleep_for(std::chrono::microseconds(500 * (i % 12)));
    rig.keys->release('A');
    // A session started by this hold ends long before the safety deadline.
    ASSERT_TRUE(wait_until([&] { return !rig.engine->recording(); }, 2s));
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(wait_until([&] { return !rig.engine->recording(); }, 2s));
  }
  for (std::size_t n = 1; n <= rig.gateway->calls(); ++n) {
    EXPECT_TRUE(rig.gateway->stream(n)->stop_sent.load()) << "call " << n;
  }
}

TEST(Interleaving, ASecondAgentPressWithinTheHoldReplacesTheFirst) {
  quorl::test::LogCapture log;
  Rig rig(fast_timings(), /*with_loop=*/false);
  rig.engine->handle_action(HotkeyAction::AgentStart);
  rig.engine->handle_action(HotkeyAction::AgentStart);
  auto call = rig.gateway->stream(1);
  ASSERT_TRUE(wait_until([&] { return call->start_message().has_value(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.gateway->calls(), 1u);
  EXPECT_TRUE(log.contains("CapsLock released before 500ms — agent cancelled"));
  EXPECT_TRUE(log.contains("CapsLock held 500ms — starting agent session"));
  rig.engine->handle_action(HotkeyAction::AgentStop);
  ASSERT_TRUE(rig.wait_idle());
}

TEST(Interleaving, AnAgentTapLogsTheCancelAndRequestsNoStop) {
  quorl::test::LogCapture log;
  Rig rig(fast_timings(), /*with_loop=*/false);
  rig.engine->handle_action(HotkeyAction::AgentStart);
  rig.engine->handle_action(HotkeyAction::AgentStop);
  ASSERT_TRUE(
      wait_until([&] { return log.contains("CapsLock released before 500ms — agent cancelled"); }));
  EXPECT_TRUE(log.contains("Agent hold cancelled (quick tap)"));
  EXPECT_FALSE(log.contains("Stop session requested"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.gateway->calls(), 0u);
}

TEST(Interleaving, ClosingTheActionChannelEndsTheLoop) {
  Rig rig;
  rig.keys->channel->close();
  rig.keys->press('D');
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.gateway->calls(), 0u);
}

}  // namespace
}  // namespace quorl::session::test

namespace quorl::session::test {
namespace {

asio::awaitable<Status> page_start_result(std::shared_ptr<SessionEngine> engine) {
  co_return co_await engine->start_session();
}

TEST(Interleaving, OfTwoTakeOversOneGetsTheLockAndTheOtherChangesNothing) {
  // Both take-overs find the held session and wait for it to let go; it
  // lets go only once both wait, so that neither can take over the other's
  // new session however late its thread starts.
  quorl::test::LogCapture log;
  auto timings = fast_timings();
  timings.lock_polls = 1'000'000;  // the held session lets go by itself
  Rig rig(timings);
  auto let_go = std::make_shared<Signal>(executor());
  GatewayScript held;
  held.reply_on_stop = false;  // it waits for a result that never comes
  held.hold_close = let_go;
  rig.gateway->queue_script(held);
  rig.keys->press('D');
  ASSERT_TRUE(wait_until([&] { return rig.gateway->stream(1)->start_message().has_value(); }));
  rig.keys->release('D');
  ASSERT_TRUE(wait_until([&] { return rig.gateway->stream(1)->stop_sent.load(); }));

  auto first =
      std::async(std::launch::async, [&] { return block_on(page_start_result(rig.engine)); });
  auto second =
      std::async(std::launch::async, [&] { return block_on(page_start_result(rig.engine)); });
  ASSERT_TRUE(wait_until([&] {
    const auto messages = log.messages();
    return std::count(messages.begin(), messages.end(), "Session already active - cancelling") == 2;
  }));
  let_go->fire();
  const Status a = first.get();
  const Status b = second.get();
  ASSERT_NE(a.has_value(), b.has_value());
  EXPECT_EQ(a ? b.error() : a.error(), "Session lock unavailable");
  EXPECT_TRUE(log.contains("Failed to acquire session lock after cleanup"));
  EXPECT_FALSE(log.contains("Force-cleaning stale session"));
  EXPECT_EQ(rig.count("state-changed \"connecting\""), 2);  // the held session and the winner
  ASSERT_TRUE(wait_until([&] { return rig.gateway->calls() == 2; }));
  block_on(rig.engine->stop_session());  // stops the running session, the winner
  ASSERT_TRUE(rig.wait_idle());
  EXPECT_EQ(rig.gateway->calls(), 2u);
  EXPECT_EQ(rig.events->payloads_of("result-text"), std::vector<std::string>{"hello"});
}

}  // namespace
}  // namespace quorl::session::test

// Where a session's text goes: typed into the focused field, shown in the
// response popup, handed to the agent's popup, or left to the dashboard;
// the history entry, snippets, the typing step and the wand seam.
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "test_support.hpp"

namespace quorl::session::test {
namespace {

// Event lines as RecordingSink::lines renders them: the name, a space, then the payload's JSON
// dump, so a string payload keeps its double quotes.
const std::string kProcessing = "state-changed \"processing\"";
const std::string kInjecting = "state-changed \"injecting\"";
const std::string kIdle = "state-changed \"idle\"";

// One page-started dictation that the gateway answers.
void run_dictation(Rig& rig) {
  // The session is stopped only after the gateway has its start message, so the stop always
  // reaches a call that is already streaming.
  ASSERT_TRUE(block_on(rig.engine->start_session()).has_value());
  // With no call made yet this waits for the first one; on a later run it takes the call numbered
  // by the count at that moment.
  auto call = rig.gateway->stream(rig.gateway->calls() == 0 ? 1 : rig.gateway->calls());
  ASSERT_TRUE(wait_until([&] { return call->start_message().has_value(); }));
  block_on(rig.engine->stop_session());
  ASSERT_TRUE(rig.wait_idle());
}

// The events from "processing" on.
std::vector<std::string> tail_from_processing(const Rig& rig) {
  // If "processing" never appears, find returns end() and the tail is empty, which fails any case
  // that expects events.
  auto lines = rig.events->lines();
  auto it = std::find(lines.begin(), lines.end(), kProcessing);
  return {it, lines.end()};
}

// One row of the delivery table: the focus check, whether the main window has the focus, the
// injector's Status, the expected typing and popup, and the expected event tail.
struct DeliveryCase {
  const char* name;
  FocusCheck focus;
  bool main_focused;
  Status typing;
  // The outer optional says whether anything is typed at all; the inner one is the hint the
  // injector must receive. For example {true} means "hello" is typed once with hint true.
  std::optional<std::optional<bool>> typed_hint;  // none: nothing typed
  bool popup;
  std::vector<std::string> events;
};

// Each row runs a whole dictation against a fresh Rig and checks the typed text, the popup, the
// event tail, the history entry and the untyped reason together.
TEST(Delivery, ChoosesBetweenTypingThePopupAndNothing) {
  // A typed delivery emits "injecting", then the injection outcome, then the text; a shown-only
  // delivery skips straight to the text.
  const std::vector<std::string> typed_ok{kProcessing, kInjecting, "injection-success null",
                                          "result-text \"hello\"", kIdle};
  const std::vector<std::string> shown{kProcessing, "result-text \"hello\"", kIdle};
  // A focus check or a typing whose module threw answers as the ones that
  // found nothing or failed (their adapters' tests: tests/app).
  const std::vector<DeliveryCase> cases{
      {"editable field", {true, "text"}, false, {}, false, false, typed_ok},
      {"terminal in any letter case", {true, "Terminal"}, false, {}, true, false, typed_ok},
      {"push button: not editable", {false, "push button"}, false, {}, std::nullopt, true, shown},
      {"detection found nothing: inconclusive", {}, false, {}, false, false, typed_ok},
      {"our own dashboard has the focus: its page takes the text",
       {true, "text"},
       true,
       {},
       std::nullopt,
       false,
       {kProcessing, "own-field-text \"hello\"", "result-text \"hello\"", kIdle}},
      {"typing failed: popup fallback",
       {true, "text"},
       false,
       fail("No window to type into"),
       false,
       true,
       {kProcessing, kInjecting, "injection-error \"No window to type into\"",
        "result-text \"hello\"", kIdle}},
  };
  // A new Rig for each row keeps the fakes' records, the timeline and the engine's remembered
  // reason from leaking into the next row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.focus->result = c.focus;
    rig.windows->main_focused = c.main_focused;
    // A default Status is success; fail(...) makes this typing report that error.
    rig.injector->result = c.typing;
    run_dictation(rig);

    const auto typed = rig.injector->typed();
    if (c.typed_hint) {
      // Exactly one typing per session: the engine makes no retries.
      ASSERT_EQ(typed.size(), 1u);
      EXPECT_EQ(typed[0].first, "hello");
      EXPECT_EQ(typed[0].second, *c.typed_hint);
    } else {
      EXPECT_TRUE(typed.empty());
    }
    const auto created = rig.windows->created();
    // Only the rows marked popup may create a window, and then only the dictation response page.
    EXPECT_EQ(created.size(), c.popup ? 1u : 0u);
    if (c.popup && !created.empty()) {
      EXPECT_EQ(created[0].url, "response.html?mode=dictation");
    }
    EXPECT_EQ(tail_from_processing(rig), c.events);
    // Every kind of delivery records the session.
    ASSERT_EQ(rig.userdata->history().size(), 1u);
    // The response window says why a text was not typed, and only then.
    const std::optional<std::string> reason =
        c.typing ? std::nullopt : std::optional<std::string>(c.typing.error());
    EXPECT_EQ(rig.engine->get_untyped_reason(), reason);
    if (reason) {
      // The next text that is typed leaves no old reason behind.
      rig.injector->result = {};
      run_dictation(rig);
      EXPECT_EQ(rig.engine->get_untyped_reason(), std::nullopt);
    }
  }
}

// An agent session always opens its response popup and never calls the injector, even when the
// focus is an editable field.
TEST(Delivery, AnAgentAnswerGoesToItsPopupAndIsNeverTyped) {
  Rig rig;
  ASSERT_TRUE(block_on(rig.engine->start_agent_session()).has_value());
  auto call = rig.gateway->stream(1);
  ASSERT_TRUE(wait_until([&] { return call->start_message().has_value(); }));
  block_on(rig.engine->stop_session());
  ASSERT_TRUE(rig.wait_idle());

  // The start message carries the session's mode word, so the gateway can tell an agent call from
  // a dictation.
  EXPECT_EQ(call->start_message()->mode_word, "AGENT");
  // The popup opened when processing began, before the answer arrived.
  const auto created = rig.windows->created();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].url, "response.html?mode=agent");
  // The agent popup has its own fixed size, 420 by 360.
  EXPECT_EQ(created[0].size, (popup::Size{420, 360}));
  // "create ..." comes from FakeWindows::create and "s1 stop" from FakeStream::send_stop;
  // comparing their positions in the shared timeline proves the popup opened before the stop.
  EXPECT_LT(rig.timeline->index_of("create response.html?mode=agent"),
            rig.timeline->index_of("s1 stop"));
  EXPECT_EQ(rig.events->lines(),
            (std::vector<std::string>{"state-changed \"connecting\"", "state-changed \"listening\"",
                                      kProcessing, "agent-result \"hello\"",
                                      "result-text \"hello\"", kIdle}));
  EXPECT_TRUE(rig.injector->typed().empty());
  const auto history = rig.userdata->history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].mode, "agent");
  // The history input is the gateway's raw text, "hello raw" by GatewayScript's default, while the
  // shown text is the final one.
  EXPECT_EQ(history[0].input, "hello raw");
}

// A response window whose page listens only after the answer went out asks
// for the outcome instead; the next session empties it.
TEST(Delivery, TheAgentOutcomeWaitsForALatePageUntilTheNextSession) {
  auto timings = fast_timings();
  // A short agent wait lets the unanswered second session give up quickly.
  timings.wait_agent = 300ms;
  Rig rig(timings);
  EXPECT_EQ(rig.engine->get_agent_outcome(), std::nullopt);
  ASSERT_TRUE(block_on(rig.engine->start_agent_session()).has_value());
  ASSERT_TRUE(wait_until([&] { return rig.gateway->stream(1)->start_message().has_value(); }));
  // No outcome exists while a session is still running.
  EXPECT_EQ(rig.engine->get_agent_outcome(), std::nullopt);
  block_on(rig.engine->stop_session());
  ASSERT_TRUE(rig.wait_idle());
  const json::Ordered result = {{"kind", "result"}, {"text", "hello"}};
  EXPECT_EQ(rig.engine->get_agent_outcome(), result);
  EXPECT_EQ(rig.engine->get_agent_outcome(), result) << "reading does not take it out";

  // The second call never completes, so its session ends on the agent wait instead of on an
  // answer.
  rig.gateway->script.reply_on_stop = false;
  ASSERT_TRUE(block_on(rig.engine->start_agent_session()).has_value());
  ASSERT_TRUE(wait_until([&] { return rig.gateway->stream(2)->start_message().has_value(); }));
  // Starting the new agent session has already cleared the first session's stored result.
  EXPECT_EQ(rig.engine->get_agent_outcome(), std::nullopt);
  block_on(rig.engine->stop_session());
  ASSERT_TRUE(rig.wait_idle());
  const json::Ordered error = {
      {"kind", "error"},
      {"text", "Quorl's service did not answer in time, so nothing was typed. Please try again."}};
  // The timeout outcome has the same shape as a result, with kind "error" and the user-facing
  // text.
  EXPECT_EQ(rig.engine->get_agent_outcome(), error);
}

TEST(Delivery, AnAgentWithoutAnswerTellsItsPopup) {
  auto timings = fast_timings();
  timings.wait_agent = 300ms;
  Rig rig(timings);
  // No reply after the stop: the session can end only when wait_agent runs out.
  rig.gateway->script.reply_on_stop = false;
  ASSERT_TRUE(block_on(rig.engine->start_agent_session()).has_value());
  ASSERT_TRUE(wait_until([&] { return rig.gateway->stream(1)->start_message().has_value(); }));
  block_on(rig.engine->stop_session());
  ASSERT_TRUE(rig.wait_idle());
  EXPECT_EQ(tail_from_processing(rig),
            (std::vector<std::string>{kProcessing,
                                      "agent-error \"Quorl's service did not answer in time, so "
                                      "nothing was typed. Please try again.\"",
                                      kIdle}));
  // An unanswered session writes no history entry.
  EXPECT_TRUE(rig.userdata->history().empty());
}

TEST(Delivery, AFailedAgentConnectReportsBothErrors) {
  Rig rig;
  // The connect fails after "s1 connect" is logged, so the call still counts in calls().
  rig.gateway->script.connect_error = "transport error";
  ASSERT_TRUE(block_on(rig.engine->start_agent_session()).has_value());
  ASSERT_TRUE(rig.wait_idle());
  // The gateway's failure is reported in general words, followed by the agent popup's own error,
  // and the session ends idle without a "processing" state.
  EXPECT_EQ(rig.events->lines(),
            (std::vector<std::string>{"state-changed \"connecting\"", "state-changed \"listening\"",
                                      "gateway-error \"Quorl cannot reach its service. Check your "
                                      "internet connection and try again.\"",
                                      "agent-error \"No response received\"", kIdle}));
}

// FakeUserData replaces only a whole text that equals a snippet title, so the final text "sig"
// becomes the full signature.
TEST(Delivery, SnippetsAreExpandedInWhatIsTypedRecordedAndShown) {
  {
    Rig rig;
    rig.gateway->script.final_text = "sig";
    rig.userdata->snippets = {{"sig", "Best regards, Ana"}};
    run_dictation(rig);
    ASSERT_EQ(rig.injector->typed().size(), 1u);
    EXPECT_EQ(rig.injector->typed()[0].first, "Best regards, Ana");
    EXPECT_EQ(rig.userdata->history()[0].text, "Best regards, Ana");
    EXPECT_EQ(rig.events->payloads_of("result-text"),
              std::vector<std::string>{"Best regards, Ana"});
    EXPECT_EQ(rig.engine->get_final_text(), "Best regards, Ana");
    // get_final_text hands the text out once; a second read finds nothing.
    EXPECT_EQ(rig.engine->get_final_text(), std::nullopt);  // taken
  }
  {
    // The popup's page asks for the text when it opens: it gets the same.
    Rig rig;
    rig.gateway->script.final_text = "sig";
    rig.userdata->snippets = {{"sig", "Best regards, Ana"}};
    // A push button is not editable, so the text goes to the popup, whose page then reads the
    // expanded text.
    rig.focus->result = {false, "push button"};
    run_dictation(rig);
    ASSERT_EQ(rig.windows->created().size(), 1u);
    EXPECT_EQ(rig.engine->get_final_text(), "Best regards, Ana");
  }
}

TEST(Delivery, AHistoryWriteFailureChangesNothingElse) {
  quorl::test::LogCapture log;
  Rig rig;
  // Every history write reports this failure, even though the fake still records the entry.
  rig.userdata->history_result = fail("disk full");
  run_dictation(rig);
  EXPECT_TRUE(log.contains("Failed to save history entry: disk full"));
  // The failed write is logged, and the typing and the shown text go ahead unchanged.
  EXPECT_EQ(rig.injector->typed().size(), 1u);
  EXPECT_EQ(rig.events->payloads_of("result-text"), std::vector<std::string>{"hello"});
}

TEST(Delivery, TypingPausesTheKeyListenerAndWaitsForTheFocusToSettle) {
  // No action loop: the test calls the engine itself.
  Rig rig(fast_timings(), false);
  std::atomic<bool> flag_while_typing{false};
  // Runs on the typing thread, so it sees the flag as it stands while keys are being pressed.
  rig.injector->while_typing = [&] { flag_while_typing = rig.engine->injection_in_progress(); };
  rig.windows->show("bubble");
  const auto asked = Clock::now();
  block_on(rig.engine->inject_text("typed by a command"));
  // No session hid the bubble: the call hides it and waits the whole delay.
  EXPECT_GE(Clock::now() - asked, rig.engine->timings().focus_delay);
  EXPECT_FALSE(rig.windows->state("bubble")->visible);
  EXPECT_TRUE(flag_while_typing.load());
  EXPECT_FALSE(rig.engine->injection_in_progress());
  // A direct typing emits only the injection states and ends idle, with no result text.
  EXPECT_EQ(rig.events->lines(),
            (std::vector<std::string>{kInjecting, "injection-success null", kIdle}));
}

// Two typings overlap: the first waits inside while_typing until the second has finished, and the
// flag must stay raised across both.
TEST(Delivery, TheListenersFlagStaysRaisedUntilTheLastOfOverlappingTypingsEnds) {
  Rig rig(fast_timings(), false);
  const std::atomic<bool>& flag = rig.engine->injection().flag();
  std::atomic<int> typing{0};
  std::atomic<bool> flag_dropped_while_typing{false};
  // The first typing is slow; the second one starts and ends inside it.
  std::promise<void> second_done;
  auto second_finished = second_done.get_future().share();
  rig.injector->while_typing = [&] {
    // Only the first typing blocks; the second one runs straight through its callback.
    if (++typing == 1) {
      // Capped at 5s so a typing that never starts cannot hang the test.
      second_finished.wait_for(5s);
    }
    if (!flag.load()) flag_dropped_while_typing = true;
  };
  EXPECT_FALSE(flag.load());
  // The first typing runs on its own thread because its block_on would otherwise hold the test
  // until set_value.
  auto first = std::async(std::launch::async, [&] { block_on(rig.engine->inject_text("one")); });
  ASSERT_TRUE(wait_until([&] { return typing.load() == 1; }));
  block_on(rig.engine->inject_text("two"));
  // The second typing has ended; the first one is still typing.
  EXPECT_TRUE(flag.load());
  EXPECT_TRUE(rig.engine->injection_in_progress());
  // Lets the first typing finish; first.get() then joins it and rethrows anything it threw.
  second_done.set_value();
  first.get();
  EXPECT_FALSE(flag_dropped_while_typing.load());
  EXPECT_FALSE(flag.load());
  EXPECT_FALSE(rig.engine->injection_in_progress());
}

TEST(Delivery, TypingFromThePopupClosesItFirstAndKeepsItsPlace) {
  Rig rig(fast_timings(), false);
  block_on(rig.engine->show_response_popup(SessionKind::Dictation));
  // A window at (300, 500), 840 by 600, with scale 2.0. Each value is divided by the scale when
  // saved: (150, 250), 420 by 300.
  rig.windows->popup_geometry = popup::WindowGeometry{300, 500, 840, 600, 2.0};
  const auto asked = Clock::now();
  block_on(rig.engine->response_popup_inject("from the popup"));
  // popup_inject_delay is 20ms in fast_timings, and the call must wait at least that long.
  EXPECT_GE(Clock::now() - asked, rig.engine->timings().popup_inject_delay);
  EXPECT_FALSE(rig.windows->has("response-popup"));
  EXPECT_EQ(rig.engine->saved_popup_geometry(), (popup::Rect{150, 250, 420, 300}));
  // "closed" is FakeWindows' removal entry, so the popup is fully gone before the first key of the
  // typing.
  EXPECT_LT(rig.timeline->index_of("closed response-popup"),
            rig.timeline->index_of("type from the popup"));
  EXPECT_EQ(rig.events->lines().back(), kIdle);

  // With the popup already gone: no save, still the wait, the typing, idle.
  block_on(rig.engine->response_popup_inject("again"));
  EXPECT_EQ(rig.injector->typed().back().first, "again");
}

// The steps of a start as the engine hands them to its wand start, with the
// generation of that start.
std::pair<std::shared_ptr<WandSteps>, std::uint64_t> wand_steps(SessionEngine& engine) {
  // The replacement wand start only records what it is handed and succeeds, so the test then
  // drives every step itself.
  std::shared_ptr<WandSteps> steps;
  std::uint64_t generation = 0;
  engine.set_wand_start(
      [&](std::shared_ptr<WandSteps> handed, std::uint64_t asked) -> asio::awaitable<Status> {
        steps = std::move(handed);
        generation = asked;
        co_return Status{};
      });
  // block_on ends before the function returns, so the handler has already filled both locals.
  EXPECT_TRUE(block_on(engine.start_wand_session()).has_value());
  return {std::move(steps), generation};
}

TEST(Delivery, AWandSessionRunsWithItsPreStartedMicrophoneAndContext) {
  // The seam the wand start builds on: lock, stale stops, focus check,
  // microphone first, then the session with the gathered context.
  quorl::test::LogCapture log;
  Rig rig(fast_timings(), false);
  // A frame is not an editable field, so the wand answer goes to the command popup rather than
  // being typed.
  rig.focus->result = {false, "frame"};
  const auto [steps, generation] = wand_steps(*rig.engine);
  ASSERT_TRUE(steps);
  auto ticket = block_on(steps->acquire_session_lock(generation));
  ASSERT_TRUE(ticket.has_value());
  steps->discard_stale_stops(*ticket);
  steps->start_focus_check(*ticket, "Wand focus check");
  auto audio = steps->start_capture(*ticket);
  ASSERT_TRUE(audio.has_value());
  // The pre-started capture produces a chunk every 5ms meanwhile, so audio is already queued when
  // the session starts.
  std::this_thread::sleep_for(100ms);  // gathering the selection and the screenshot
  // The context text and these bytes must reach the gateway's start message unchanged.
  steps->spawn_session_with_audio(*ticket, Command{"selected words", {0xff, 0xd8}}, *audio);
  auto call = rig.gateway->stream(1);
  ASSERT_TRUE(wait_until([&] { return call->start_message().has_value(); }));
  // Stops by the start's generation, which the engine handed to the wand start.
  rig.engine->stop_session_for(generation);
  ASSERT_TRUE(wait_until([&] { return rig.idle(); }));

  const auto start = *call->start_message();
  EXPECT_EQ(start.mode_word, "WAND");
  EXPECT_EQ(start.context_text, "selected words");
  EXPECT_EQ(start.screenshot_jpeg, "\xff\xd8");
  EXPECT_TRUE(start.command_mode);
  // Only one capture was ever started: the session reused the microphone instead of opening a
  // second one.
  EXPECT_EQ(rig.capture->count(), 1u);  // the session used the pre-started capture
  const auto chunks = call->chunks();
  ASSERT_FALSE(chunks.empty());
  // Sequence 0 is the capture's first chunk, so nothing produced during the set-up was dropped.
  EXPECT_EQ(chunk_seq(chunks.front()), 0u);  // the set-up's audio went out first
  EXPECT_TRUE(log.contains("Using pre-started audio capture (wand mode)"));
  EXPECT_TRUE(log.contains(
      "Wand focus check: no editable field (editable=Some(false)) — will show popup + TTS"));
  EXPECT_TRUE(log.contains("Wand mode, no editable field — showing popup + speaking result"));
  ASSERT_EQ(rig.windows->created().size(), 1u);
  EXPECT_EQ(rig.windows->created()[0].url, "response.html?mode=command");
  EXPECT_EQ(rig.userdata->history()[0].input, "hello raw");
}

TEST(Delivery, AStartThatLostItsLockBeforeRunningReleasesItsMicrophone) {
  Rig rig(fast_timings(), false);
  const auto [steps, generation] = wand_steps(*rig.engine);
  ASSERT_TRUE(steps);
  auto ticket = block_on(steps->acquire_session_lock(generation));
  ASSERT_TRUE(ticket.has_value());
  auto audio = steps->start_capture(*ticket);
  ASSERT_TRUE(audio.has_value());
  // A slow set-up: a newer start takes the lock by force meanwhile.
  ASSERT_TRUE(block_on(rig.engine->start_session()).has_value());
  // With a stale ticket the spawn must stop the pre-started microphone and start no session.
  steps->spawn_session_with_audio(*ticket, Command{}, *audio);
  EXPECT_TRUE(rig.capture->capture(1)->stopped.load());
  ASSERT_TRUE(wait_until([&] { return rig.gateway->calls() == 1; }));
  block_on(rig.engine->stop_session());
  ASSERT_TRUE(rig.wait_idle());
  // The only gateway call is the newer dictation's: the stale wand start never connected.
  EXPECT_EQ(rig.gateway->calls(), 1u);
}

}  // namespace
}  // namespace quorl::session::test

// One session against the fake gateway: events, the start message, the audio
// that reaches the gateway, the minimum length, the waits and the failures.
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "test_support.hpp"

namespace quorl::session::test {
namespace {

const std::string kConnecting = "state-changed \"connecting\"";
const std::string kListening = "state-changed \"listening\"";
const std::string kProcessing = "state-changed \"processing\"";
const std::string kInjecting = "state-changed \"injecting\"";
const std::string kIdle = "state-changed \"idle\"";

// The chunks a call received are one capture's, from its first onwards,
// with none missing or reordered.
void expect_gapless(const std::vector<PcmChunk>& chunks, std::uint64_t generation) {
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    ASSERT_EQ(chunk_generation(chunks[i]), generation) << "chunk " << i;
    ASSERT_EQ(chunk_seq(chunks[i]), i) << "chunk " << i;
  }
}

TEST(Streaming, AWholeDictationTypesTheTextAndReportsEachStepInOrder) {
  quorl::test::LogCapture log;
  Rig rig;
  rig.engine->update_language_settings("translation", "de-DE", "en", "EMAIL");
  rig.userdata->words = {"Quorl", "gRPC"};
  rig.gateway->location = {1.5, -2.25};
  rig.gateway->script.connect_delay = 150ms;  // audio is buffered meanwhile

  rig.keys->press('D');
  auto call = rig.gateway->stream(1);
  ASSERT_TRUE(wait_until([&] { return call->start_message().has_value(); }));
  std::this_thread::sleep_for(300ms);
  rig.keys->release('D');
  ASSERT_TRUE(rig.wait_idle());

  EXPECT_EQ(rig.events->lines(),
            (std::vector<std::string>{kConnecting, kListening, kProcessing, kInjecting,
                                      "injection-success null", "result-text \"hello\"", kIdle}));
  EXPECT_EQ(call->url, "http://127.0.0.1:1/");
  EXPECT_EQ(call->token, "id-token");
  StartMessage expected;
  expected.language_code = "de-DE";
  expected.mode_word = "EMAIL";
  expected.target_language = "en";
  expected.dictionary_words = {"Quorl", "gRPC"};
  expected.location = {1.5, -2.25};
  EXPECT_EQ(*call->start_message(), expected);

  // Everything captured while connecting went out first, nothing was lost.
  const auto chunks = call->chunks();
  expect_gapless(chunks, rig.capture->capture(1)->generation);
  EXPECT_GE(chunks.size(), 15u);  // 150 ms connect + 300 ms held at 5 ms a chunk
  EXPECT_TRUE(log.contains(fmt::format("Flushed {} pre-buffered audio frames", [&] {
    for (const auto& m : log.messages()) {
      if (m.rfind("Flushed ", 0) == 0) {
        return std::stoi(m.substr(8));
      }
    }
    return -1;
  }())));

  // The microphone closed before the stop request; the text was typed once.
  EXPECT_LT(rig.timeline->index_of("mic1 stop"), rig.timeline->index_of("s1 stop"));
  EXPECT_TRUE(call->closed.load());
  ASSERT_EQ(rig.injector->typed().size(), 1u);
  EXPECT_EQ(rig.injector->typed()[0].first, "hello");
  EXPECT_EQ(rig.injector->typed()[0].second, false);  // role "text" is not a terminal
  const auto history = rig.userdata->history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].text, "hello");
  EXPECT_EQ(history[0].mode, "dictation");
  EXPECT_FALSE(history[0].input.has_value());
  EXPECT_EQ(history[0].id, std::to_string(std::stoll(history[0].id)));
  EXPECT_EQ(rig.keys->resets(), 1);
  EXPECT_FALSE(rig.engine->injection_in_progress());
  // Written just after "idle" went out.
  EXPECT_TRUE(wait_until([&] { return log.contains("Session cleaned up"); }));
}

TEST(Streaming, AStopRightAfterStreamingBeganIsHeldForTheMinimumAndTheAudioDrained) {
  quorl::test::LogCapture log;
  Rig rig;
  rig.keys->press('D');
  auto call = rig.gateway->stream(1);
  ASSERT_TRUE(wait_until([&] { return call->start_message().has_value(); }));
  const auto capture = rig.capture->capture(1);
  rig.keys->release('D');
  const auto at_release = capture->produced.load();
  ASSERT_TRUE(rig.wait_idle());

  EXPECT_GE(call->stop_time - call->start_time, rig.engine->timings().min_audio);
  bool logged = false;
  for (const auto& m : log.messages()) {
    logged |= m.rfind("Stop signal received after ", 0) == 0 &&
              m.find("ms more for minimum audio") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  // Whatever the device queued until the minimum had passed went out, also
  // what came while the stop was held; counted by what the device really
  // queued, as a busy machine may run its thread late.
  const auto chunks = call->chunks();
  expect_gapless(chunks, capture->generation);
  const auto until_minimum =
      capture->produced_before(call->start_time + rig.engine->timings().min_audio);
  EXPECT_GT(until_minimum, at_release);
  EXPECT_GE(chunks.size(), until_minimum);
  EXPECT_EQ(rig.events->payloads_of("result-text"), std::vector<std::string>{"hello"});
}

// A wait that runs out types nothing and says so; the words the gateway
// had heard by then are kept in the history, marked as never answered.
TEST(Streaming, AResultWaitThatRunsOutTellsTheUserAndKeepsTheWordsHeard) {
  struct Case {
    const char* name;
    std::optional<std::string> heard;
    const char* told;
  };
  const Case cases[] = {
      {"nothing heard", std::nullopt,
       "Quorl's service did not answer in time, so nothing was typed. Please try again."},
      {"words heard", "send the report today",
       "Quorl's service did not answer in time, so nothing was typed. What you said is kept in "
       "History."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.gateway->script.reply_on_stop = false;
    rig.gateway->script.heard = c.heard;
    rig.engine->stop_session_for(0);  // a stop made for no session changes nothing
    ASSERT_TRUE(block_on(rig.engine->start_session()).has_value());
    auto call = rig.gateway->stream(1);
    ASSERT_TRUE(wait_until([&] { return call->start_message().has_value(); }));
    block_on(rig.engine->stop_session());
    ASSERT_TRUE(rig.wait_idle());
    const auto idle_at = Clock::now();

    EXPECT_GE(idle_at - call->stop_time, rig.engine->timings().wait_dictation);
    EXPECT_EQ(rig.events->lines(),
              (std::vector<std::string>{kConnecting, kListening, kProcessing,
                                        "gateway-error " + json::Ordered(c.told).dump(), kIdle}));
    const auto history = rig.userdata->history();
    if (c.heard) {
      ASSERT_EQ(history.size(), 1u);
      EXPECT_EQ(history[0].text, *c.heard);
      EXPECT_EQ(history[0].mode, "dictation");
      EXPECT_TRUE(history[0].unanswered);
    } else {
      EXPECT_TRUE(history.empty());
    }
    EXPECT_TRUE(rig.injector->typed().empty());
    EXPECT_EQ(rig.engine->get_final_text(), std::nullopt);
  }
}

// While the answer is awaited the bubble shows "processing"; the typing
// hides it.
TEST(Streaming, TheBubbleShowsTheWaitForTheAnswerUntilTheTyping) {
  Rig rig;
  rig.gateway->script.reply_delay = 400ms;
  ASSERT_TRUE(block_on(rig.engine->start_session()).has_value());
  ASSERT_TRUE(wait_until([&] { return rig.gateway->stream(1)->start_message().has_value(); }));
  block_on(rig.engine->stop_session());
  ASSERT_TRUE(wait_until([&] { return rig.count(kProcessing) == 1; }));
  EXPECT_TRUE(rig.windows->visible("bubble"));
  ASSERT_TRUE(wait_until([&] { return rig.count(kInjecting) == 1; }));
  EXPECT_FALSE(rig.windows->visible("bubble"));
  ASSERT_TRUE(rig.wait_idle());
  ASSERT_EQ(rig.injector->typed().size(), 1u);
  EXPECT_EQ(rig.injector->typed()[0].first, "hello");
}

TEST(Streaming, AFailedConnectReportsItAndReleasesTheMicrophone) {
  Rig rig;
  rig.gateway->script.connect_error = "transport error: connection refused";
  rig.keys->press('D');
  ASSERT_TRUE(rig.wait_idle());

  EXPECT_EQ(rig.events->lines(),
            (std::vector<std::string>{kConnecting, kListening,
                                      "gateway-error \"Quorl cannot reach its service. Check your "
                                      "internet connection and try again.\"",
                                      kIdle}));
  EXPECT_TRUE(rig.capture->all_stopped());
  EXPECT_TRUE(rig.userdata->history().empty());
  EXPECT_TRUE(rig.windows->created().empty());
}

// The bubble's page shows an error for a few seconds; the clean-up must not
// hide it at once. The lock is free meanwhile, and a session started in that
// time is not ended by the failed one's late "idle".
TEST(Streaming, AFailedSessionLeavesItsErrorOnScreenWithoutHoldingUpTheNext) {
  auto timings = fast_timings();
  timings.error_linger = 600ms;
  Rig rig(timings);
  rig.gateway->script.connect_error = "transport error: connection refused";
  ASSERT_TRUE(block_on(rig.engine->start_session()).has_value());
  ASSERT_TRUE(wait_until([&] {
    return rig.count(
               "gateway-error \"Quorl cannot reach its service. Check your internet connection and "
               "try again.\"") == 1 &&
           !rig.engine->recording();
  }));
  EXPECT_TRUE(rig.windows->visible("bubble"));
  EXPECT_NE(rig.events->lines().back(), kIdle);
  ASSERT_TRUE(rig.wait_idle());
  EXPECT_FALSE(rig.windows->visible("bubble"));

  // Fails again, and a new session starts while the error is shown.
  ASSERT_TRUE(block_on(rig.engine->start_session()).has_value());
  ASSERT_TRUE(wait_until([&] {
    return rig.count(
               "gateway-error \"Quorl cannot reach its service. Check your internet connection and "
               "try again.\"") == 2 &&
           !rig.engine->recording();
  }));
  rig.gateway->script.connect_error.reset();
  const auto before = rig.events->lines().size();
  ASSERT_TRUE(block_on(rig.engine->start_session()).has_value());
  ASSERT_TRUE(wait_until([&] {
    return rig.gateway->stream(3) != nullptr && rig.gateway->stream(3)->start_message().has_value();
  }));
  std::this_thread::sleep_for(timings.error_linger + 200ms);
  EXPECT_TRUE(rig.engine->recording());
  EXPECT_TRUE(rig.windows->visible("bubble")) << "the late idle hid the running session's bubble";
  block_on(rig.engine->stop_session());
  ASSERT_TRUE(rig.wait_idle());
  const auto lines = rig.events->lines();
  EXPECT_EQ(std::count(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(), kIdle), 1);
}

TEST(Streaming, TheMicrophoneIsReleasedWhenTheConnectFailsBeforeTheDeviceOpened) {
  Rig rig;
  rig.capture->period = 0us;  // the device never gets to deliver anything
  rig.gateway->script.connect_error = "transport error";
  ASSERT_TRUE(block_on(rig.engine->start_session()).has_value());
  ASSERT_TRUE(rig.wait_idle());
  EXPECT_TRUE(rig.capture->capture(1)->stopped.load());
}

// A microphone that is not there is what the user is told, in words about
// their situation, where they look: the bubble shows it for as long as the
// key is held, and the gateway is sent nothing, reachable or not.
TEST(Streaming, AMissingMicrophoneIsShownUntilTheReleaseAndTheGatewayIsNotAsked) {
  struct Case {
    const char* name;
    std::optional<std::string> connect_error;
    std::chrono::microseconds period;
  };
  const std::vector<Case> cases{
      {"a gateway that answers", std::nullopt, 0us},
      {"no gateway, nothing behind the error", "failed to connect to all addresses", 0us},
      {"no gateway, audio behind the error", "failed to connect to all addresses", 5ms},
  };
  const std::string told = json::Ordered(
                               "Quorl cannot hear a microphone. Connect one, and check that the "
                               "sound server (PipeWire or "
                               "PulseAudio) is running.")
                               .dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto timings = fast_timings();
    timings.error_linger = 300ms;
    Rig rig(timings);
    rig.capture->start_error =
        "Audio capture failed: No input device available. Check that a microphone is connected "
        "and that the sound server (PipeWire or PulseAudio) is running.";
    rig.capture->period = c.period;
    rig.gateway->script.connect_error = c.connect_error;
    ASSERT_TRUE(block_on(rig.engine->start_session()).has_value());
    ASSERT_TRUE(wait_until([&] { return rig.count("gateway-error " + told) == 1; }));
    // Held: the error is on screen and the session waits for the release.
    EXPECT_TRUE(rig.engine->recording());
    EXPECT_TRUE(rig.windows->visible("bubble"));
    const auto released_at = Clock::now();
    block_on(rig.engine->stop_session());
    ASSERT_TRUE(rig.wait_idle());
    // And a while after the release, to be read.
    EXPECT_GE(Clock::now() - released_at, timings.error_linger);
    EXPECT_EQ(rig.events->lines(),
              (std::vector<std::string>{kConnecting, "mic-permission-needed " + told,
                                        "gateway-error " + told, kIdle}));
    // A call opened beside the microphone's start is ended unused.
    for (std::size_t n = 1; n <= rig.gateway->calls(); ++n) {
      EXPECT_FALSE(rig.gateway->stream(n)->start_message().has_value());
      EXPECT_TRUE(rig.gateway->stream(n)->chunks().empty());
    }
    EXPECT_TRUE(rig.capture->all_stopped());
  }
}

TEST(Streaming, AWorkingMicrophoneLeavesTheGatewaysErrorAsItIs) {
  Rig rig;
  rig.gateway->script.connect_error = "failed to connect to all addresses";
  ASSERT_TRUE(block_on(rig.engine->start_session()).has_value());
  ASSERT_TRUE(rig.wait_idle());
  const auto lines = rig.events->lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{kConnecting, kListening,
                                      "gateway-error \"Quorl cannot reach its service. Check your "
                                      "internet connection and try again.\""}));
}

TEST(Streaming, AnotherCaptureErrorIsOnlyAGatewayError) {
  Rig rig;
  rig.capture->start_error = "Audio stream error: device unplugged";
  ASSERT_TRUE(block_on(rig.engine->start_session()).has_value());
  ASSERT_TRUE(wait_until([&] { return !rig.events->payloads_of("gateway-error").empty(); }));
  block_on(rig.engine->stop_session());
  ASSERT_TRUE(rig.wait_idle());
  EXPECT_EQ(rig.events->payloads_of("mic-permission-needed"), std::vector<std::string>{});
  EXPECT_EQ(rig.count("gateway-error \"The microphone stopped working during the recording. Check "
                      "your sound settings.\""),
            1);
}

TEST(Streaming, AMicrophoneThatCannotBeStartedEndsTheSessionBeforeTheGatewayIsAsked) {
  Rig rig;
  rig.capture->refused = "Resource temporarily unavailable";
  ASSERT_TRUE(block_on(rig.engine->start_session()).has_value());
  ASSERT_TRUE(rig.wait_idle());
  EXPECT_EQ(rig.events->lines(),
            (std::vector<std::string>{kConnecting,
                                      "gateway-error \"Quorl could not open the microphone. Check "
                                      "your sound settings and try again.\"",
                                      kIdle}));
  EXPECT_EQ(rig.gateway->calls(), 0u);
}

TEST(Streaming, ASendFailureEndsStreamingAndTheClosedCallFailsTheStop) {
  Rig rig;
  GatewayScript script;
  script.fail_audio_after = 3;
  script.fail_stop = true;
  rig.gateway->script = script;
  rig.keys->press('D');
  ASSERT_TRUE(rig.wait_idle());
  EXPECT_EQ(rig.events->lines(),
            (std::vector<std::string>{
                kConnecting, kListening, kProcessing,
                "gateway-error \"Quorl's service stopped taking the recording. Please try again.\"",
                kIdle}));
  EXPECT_TRUE(rig.capture->all_stopped());
  EXPECT_TRUE(rig.gateway->stream(1)->closed.load());
}

TEST(Streaming, AFailedStartMessageEndsTheSessionBeforeProcessing) {
  Rig rig;
  rig.gateway->script.fail_start = true;
  rig.keys->press('D');
  ASSERT_TRUE(rig.wait_idle());
  EXPECT_EQ(rig.events->lines(),
            (std::vector<std::string>{
                kConnecting, kListening,
                "gateway-error \"Quorl's service stopped taking the recording. Please try again.\"",
                kIdle}));
  EXPECT_TRUE(rig.capture->all_stopped());
  EXPECT_TRUE(rig.gateway->stream(1)->closed.load());
}

// A gateway that refuses the call shows it only once the session streams
// (the call is open at once): the session ends as after a failed connect.
TEST(Streaming, ARefusalSeenWhileStreamingEndsTheSessionBeforeProcessing) {
  Rig rig;
  GatewayScript script;
  script.fail_audio_after = 2;
  script.refusal = "code: 'The request does not have valid authentication credentials'";
  rig.gateway->script = script;
  rig.keys->press('D');
  ASSERT_TRUE(rig.wait_idle());
  EXPECT_EQ(rig.events->lines(),
            (std::vector<std::string>{
                kConnecting, kListening,
                "gateway-error \"Your sign-in has expired. Sign in to Quorl again.\"", kIdle}));
  EXPECT_TRUE(rig.capture->all_stopped());
  EXPECT_FALSE(rig.gateway->stream(1)->cancelled.fired());
}

// A gateway that takes nothing more never holds a session: what waits for
// room in the call's queue gives way, and the call is ended.
TEST(Streaming, AGatewayThatTakesNothingMoreIsEndedAfterTheResultWait) {
  struct Case {
    const char* name;
    GatewayScript script;
    std::vector<std::string> events;
    // When the key is let go.
    std::function<bool(StreamRecord&)> release_when;
  };
  const std::string not_receiving =
      "gateway-error \"Quorl's service stopped taking the recording. Please try again.\"";
  std::vector<Case> cases;
  {
    // The stop request finds the queue full.
    GatewayScript s;
    s.block_stop = true;
    cases.push_back({"the stop request",
                     s,
                     {kConnecting, kListening, kProcessing, not_receiving, kIdle},
                     [](StreamRecord& call) { return call.start_message().has_value(); }});
  }
  {
    // The audio buffered while connecting cannot go out; the stop comes
    // during the flush.
    GatewayScript s;
    s.connect_delay = 100ms;
    s.block_audio_after = 1;
    cases.push_back(
        {"the flush", s, {kConnecting, kListening, not_receiving, kIdle}, [](StreamRecord& call) {
           return call.blocked.load() > 0;
         }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.gateway->script = c.script;
    rig.keys->press('D');
    auto call = rig.gateway->stream(1);
    ASSERT_TRUE(wait_until([&] { return c.release_when(*call); }));
    rig.keys->release('D');
    ASSERT_TRUE(rig.wait_idle());
    EXPECT_EQ(rig.events->lines(), c.events);
    EXPECT_TRUE(call->cancelled.fired());
    EXPECT_EQ(call->blocked.load(), 0);
    EXPECT_TRUE(rig.capture->all_stopped());
  }
}

TEST(Streaming, WithoutAStopStreamingEndsAtTheSafetyDeadline) {
  quorl::test::LogCapture log;
  auto timings = fast_timings();
  timings.safety_stop = 600ms;
  Rig rig(timings);
  rig.keys->press('D');  // and never released
  auto call = rig.gateway->stream(1);
  ASSERT_TRUE(rig.wait_idle());
  EXPECT_GE(call->stop_time - call->start_time, 600ms);
  EXPECT_TRUE(log.contains(
      "Session safety timeout reached (120s) - auto-stopping. The key's release may not have "
      "reached Quorl."));
  EXPECT_EQ(rig.events->payloads_of("result-text"), std::vector<std::string>{"hello"});
}

TEST(Streaming, AFastDeviceCannotKeepTheFlushGoing) {
  // A device far faster than the flush can send (one chunk every 0.5 ms,
  // while the flush pauses after every third): the flush sends what was
  // buffered when it began and the stop still ends the session.
  auto timings = fast_timings();
  timings.flush_pause = 5ms;
  Rig rig(timings);
  rig.capture->period = 500us;
  rig.gateway->script.connect_delay = 200ms;
  ASSERT_TRUE(block_on(rig.engine->start_session()).has_value());
  auto call = rig.gateway->stream(1);
  ASSERT_TRUE(wait_until([&] { return call->start_message().has_value(); }));
  block_on(rig.engine->stop_session());
  ASSERT_TRUE(wait_until([&] { return call->stop_sent.load(); }, 20s));
  ASSERT_TRUE(rig.wait_idle());
  expect_gapless(call->chunks(), rig.capture->capture(1)->generation);
}

TEST(Streaming, AFlushThatMeetsTheSafetyDeadlineIsTheSafetyStop) {
  // The audio buffered while connecting takes longer to send than the
  // deadline allows: the session still stops and delivers, it is not a
  // gateway that stopped receiving.
  quorl::test::LogCapture log;
  auto timings = fast_timings();
  timings.safety_stop = 300ms;
  timings.flush_pause = 100ms;
  Rig rig(timings);
  rig.gateway->script.connect_delay = 200ms;
  rig.keys->press('D');  // and never released
  auto call = rig.gateway->stream(1);
  ASSERT_TRUE(wait_until([&] { return call->stop_sent.load(); }, 20s));
  ASSERT_TRUE(rig.wait_idle());
  EXPECT_TRUE(log.contains(
      "Session safety timeout reached (120s) - auto-stopping. The key's release may not have "
      "reached Quorl."));
  EXPECT_FALSE(call->cancelled.fired());
  EXPECT_TRUE(rig.events->payloads_of("gateway-error").empty());
  EXPECT_EQ(rig.events->payloads_of("result-text"), std::vector<std::string>{"hello"});
  expect_gapless(call->chunks(), rig.capture->capture(1)->generation);
}

TEST(Streaming, BuildsTheStartMessageOfEachKind) {
  LanguageSettings translate{"translation", "fr-FR", "de", "NOTES"};
  LanguageSettings other_case{"Translation", "fr-FR", "de", "NOTES"};
  const std::vector<std::string> words{"w"};
  struct Case {
    const char* name;
    SessionMode mode;
    LanguageSettings language;
    std::string mode_word;
    std::string target;
    bool command;
  };
  const std::vector<Case> cases{
      {"dictation translating", Dictation{}, translate, "NOTES", "de", false},
      {"dictation, other letter case", Dictation{}, other_case, "NOTES", "", false},
      {"agent translating", Agent{}, translate, "AGENT", "de", false},
      {"wand never translates", Command{"selected", {1, 2}}, translate, "WAND", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = build_start_message(c.mode, c.language, words, 0, 0);
    EXPECT_EQ(m.language_code, "fr-FR");
    EXPECT_EQ(m.mode_word, c.mode_word);
    EXPECT_EQ(m.target_language, c.target);
    EXPECT_EQ(m.command_mode, c.command);
    EXPECT_TRUE(m.first_start_flag);
    EXPECT_FALSE(m.false_start_flag);
    EXPECT_EQ(m.dictionary_words, words);
    EXPECT_EQ(m.context_text, c.command ? "selected" : "");
    const std::string screenshot = c.command ? std::string("\x01\x02", 2) : std::string();
    EXPECT_EQ(m.screenshot_jpeg, screenshot);
  }
}

TEST(Streaming, LanguageSettingsDefaultAndKeepWhatThePagesSend) {
  Rig rig(fast_timings(), false);
  EXPECT_EQ(rig.engine->language_settings(), (LanguageSettings{"typing", "en-US", "", "CHAT"}));
  rig.engine->update_language_settings("typing", "es-ES", "", std::nullopt);
  EXPECT_EQ(rig.engine->language_settings().dictation_mode, "CHAT");
  rig.engine->update_language_settings("typing", "es-ES", "", std::string());
  EXPECT_EQ(rig.engine->language_settings().dictation_mode, "");
}

}  // namespace
}  // namespace quorl::session::test

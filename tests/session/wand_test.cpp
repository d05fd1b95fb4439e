// The wand start against fakes: the order of its steps, the audio spoken
// while it gathers its context, the selection (the focused element's own,
// then the primary selection of the focused application, the copy chord only
// as a fallback with the clipboard put back), the screenshot and its
// switch, and the cut of a long selection.
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "fakes.hpp"
#include "session/screen_context.hpp"
#include "session/wand.hpp"
#include "test_support.hpp"

namespace quorl::session::test {
namespace {

// The event as the rig's event log writes it; prefixed with "event " it is also matched as an
// entry in the timeline.
const std::string kCapturing = "state-changed \"capturing\"";

// A fake rig with the wand start installed on its engine; the key 'W' on the fake keys starts a
// wand session.
struct WandRig : Rig {
  // The user's screen-context choice: `screen`.
  explicit WandRig(bool screen = true) {
    // choice is a member, so it already exists here; it is set only after installation, through
    // the same shared object, and the session reads it when the wand starts.
    install_wand_start(engine, WandTimings{20ms, 300ms}, choice);
    choice->set(screen);
  }
  // Shared with the wand start: the tests switch the screen context through it after construction.
  const std::shared_ptr<ScreenContext> choice = std::make_shared<ScreenContext>();

  // A wand session from key press to idle; the key is held for `hold`
  // after the start message went out. The start message of the call.
  StartMessage run(std::chrono::milliseconds hold = 250ms) {
    // The first press opens gateway call 1; stream(1) is that call as the fake gateway saw it.
    keys->press('W');
    auto call = gateway->stream(1);
    EXPECT_TRUE(call);
    // Without a call, an empty message is returned, so the test fails on its comparisons instead
    // of dereferencing nothing.
    if (!call) return {};
    EXPECT_TRUE(wait_until([&] { return call->start_message().has_value(); }));
    // With hold at 0ms the key goes up as soon as the start message is out.
    std::this_thread::sleep_for(hold);
    keys->release('W');
    EXPECT_TRUE(wait_idle());
    // An empty StartMessage comes back if the message vanished, so a later mismatch shows up as a
    // field difference.
    return call->start_message().value_or(StartMessage{});
  }
};

// A full wand session on fakes: its start message field by field, its events in order, and the
// timeline of its steps.
TEST(WandStart, GathersItsContextBeforeTheSessionAndSendsItWithTheInstruction) {
  quorl::test::LogCapture log;
  WandRig rig(true);
  // A translation setting with "en" as target: the language code reaches the wand's start message,
  // the target does not.
  rig.engine->update_language_settings("translation", "de-DE", "en", std::nullopt);
  rig.userdata->words = {"Quorl"};
  rig.selection->app_selection = "the selected words";
  rig.selection->clipboard = "the user's own clipboard";
  // A focus check slowed to 50ms still completes; the 1000ms case in WandSelection does not, and
  // counts as a terminal.
  rig.focus->delay = 50ms;

  const StartMessage start = rig.run();

  StartMessage expected;
  expected.language_code = "de-DE";
  expected.mode_word = "WAND";
  expected.target_language = "";  // the instruction is not translated
  expected.context_text = "the selected words";
  // The fake screenshot's four bytes, which is why the log says "Screenshot captured: 4 bytes".
  expected.screenshot_jpeg = "\xFF\xD8\xFF\xD9";
  expected.dictionary_words = {"Quorl"};
  expected.command_mode = true;
  EXPECT_EQ(start, expected);

  // The first state is "capturing", sent before the session listens; the answer "hello" is typed
  // and reported before idle.
  EXPECT_EQ(rig.events->lines(),
            (std::vector<std::string>{kCapturing, "state-changed \"listening\"",
                                      "state-changed \"processing\"", "state-changed \"injecting\"",
                                      "injection-success null", "result-text \"hello\"",
                                      "state-changed \"idle\""}));
  // The microphone opens first; the bubble shows "capturing" before the slow
  // steps; the session connects once both the selection and the picture are
  // there.
  const auto& t = *rig.timeline;
  EXPECT_LT(t.index_of("mic1 start"), t.index_of("show bubble"));
  EXPECT_LT(t.index_of("show bubble"), t.index_of("event " + kCapturing));
  EXPECT_LT(t.index_of("event " + kCapturing), t.index_of("shot start"));
  EXPECT_LT(t.index_of("event " + kCapturing), t.index_of("sel focused"));
  EXPECT_LT(t.index_of("shot done"), t.index_of("s1 connect"));
  EXPECT_LT(t.index_of("sel primary"), t.index_of("s1 connect"));
  EXPECT_EQ(rig.capture->count(), 1u);  // the session used the capture of the start
  // The primary selection gave the text, so the copy chord never ran and the clipboard is as it
  // was.
  EXPECT_EQ(rig.selection->clipboard_now(), "the user's own clipboard");

  // "Wand context captured: 18 chars" counts "the selected words": 3 + 1 + 8 + 1 + 5 = 18.
  for (const char* line :
       {"Starting wand session - capturing selection",
        "Audio capture started (buffering during wand setup)",
        "Capturing screenshot for wand context", "Screenshot captured: 4 bytes",
        "Wand context captured: 18 chars", "Using pre-started audio capture (wand mode)"}) {
    EXPECT_TRUE(log.contains(line)) << line;
  }
  bool focus_logged = false;
  // The focus-check message ends with a varying tail, so only its start is matched.
  for (const auto& m : log.messages()) focus_logged |= m.rfind("Wand focus check complete", 0) == 0;
  EXPECT_TRUE(focus_logged);

  ASSERT_EQ(rig.injector->typed().size(), 1u);
  EXPECT_EQ(rig.injector->typed()[0].second, false);
  // The history keeps the fake gateway's raw text "hello raw", in command mode, not the typed
  // "hello".
  const auto history = rig.userdata->history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].mode, "command");
  EXPECT_EQ(history[0].input, "hello raw");
}

// Every chunk spoken while the wand gathers its context must reach the stream of the session, in
// order.
TEST(WandStart, SpeechDuringTheSetUpReachesTheGatewayFirst) {
  WandRig rig(true);
  rig.selection->app_selection = "text";
  // The picture takes until the microphone has queued 20 chunks: the user
  // speaks while the wand gathers its context.
  rig.screenshot->hold = [&] {
    wait_until([&] { return rig.capture->capture(1)->produced.load() >= 20; });
  };
  // A slow connect widens the window in which chunks must be buffered.
  rig.gateway->script.connect_delay = 100ms;

  rig.keys->press('W');
  ASSERT_TRUE(wait_until([&] { return rig.timeline->contains("s1 connect"); }));
  // The count when the connect is seen is the number spoken during the set-up.
  const std::uint32_t during_setup = rig.capture->capture(1)->produced.load();
  auto call = rig.gateway->stream(1);
  ASSERT_TRUE(wait_until([&] { return call->start_message().has_value(); }));
  // The speech after the set-up follows on the same stream.
  ASSERT_TRUE(wait_until([&] { return call->chunks().size() > during_setup; }));
  rig.keys->release('W');
  ASSERT_TRUE(rig.wait_idle());

  EXPECT_GE(during_setup, 20u);
  const auto chunks = call->chunks();
  ASSERT_GE(chunks.size(), during_setup);
  // Each chunk carries its capture's generation and a sequence number; equal generation and seq ==
  // index prove none was dropped, doubled or reordered, and none came from another capture.
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    ASSERT_EQ(chunk_generation(chunks[i]), rig.capture->capture(1)->generation) << i;
    ASSERT_EQ(chunk_seq(chunks[i]), i) << "chunk " << i << " lost or out of order";
  }
  // Only one capture was opened: the one started with the wand.
  EXPECT_EQ(rig.capture->count(), 1u);
}

// A release before the start has finished still stops the session and its result is delivered.
TEST(WandStart, AReleaseDuringTheSetUpStopsThisSession) {
  quorl::test::LogCapture log;
  WandRig rig;
  rig.selection->app_selection = "text";
  // The slow primary-selection read keeps the start busy past the release.
  rig.selection->primary_delay = 200ms;
  rig.keys->press('W');
  rig.keys->release('W');  // a short press: the start has not finished
  ASSERT_TRUE(rig.wait_idle());

  ASSERT_EQ(rig.gateway->calls(), 1u);
  auto call = rig.gateway->stream(1);
  EXPECT_TRUE(call->stop_sent.load());
  // The stop came from the release, not from the 120s safety timeout.
  EXPECT_FALSE(log.contains(
      "Session safety timeout reached (120s) - auto-stopping. The key's release may not have "
      "reached Quorl."));
  EXPECT_EQ(rig.events->payloads_of("result-text"), std::vector<std::string>{"hello"});
}

// One screenshot case: the switch, the port's result, how often it must be called, a log line
// prefix, and the bytes expected in screenshot_jpeg.
struct ShotCase {
  std::string name;
  bool enabled;
  Result<std::vector<std::uint8_t>> result;
  int calls;
  std::string log_line;  // a message that starts with this
  std::string sent;
};

TEST(WandStart, TheScreenshotFollowsTheSwitchAndNeverHoldsTheSessionBack) {
  const std::vector<ShotCase> cases = {
      {"switched off",
       false,
       std::vector<std::uint8_t>{1, 2},
       0,
       "Screen context is off: no screenshot for wand context",
       {}},
      {"taken", true, std::vector<std::uint8_t>{1, 2, 3}, 1, "Screenshot captured: 3 bytes",
       "\x01\x02\x03"},
      {"failed",
       true,
       fail("No monitors found"),
       1,
       "Screenshot capture failed: No monitors found",
       {}},
  };
  // A fresh rig and log for each case, so calls and log lines do not carry over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quorl::test::LogCapture log;
    WandRig rig(c.enabled);
    rig.selection->app_selection = "words";
    rig.screenshot->result = c.result;
    // The page's command this time.
    ASSERT_TRUE(block_on(rig.engine->start_wand_session()).has_value());
    auto call = rig.gateway->stream(1);
    ASSERT_TRUE(wait_until([&] { return call->start_message().has_value(); }));
    block_on(rig.engine->stop_session());
    ASSERT_TRUE(rig.wait_idle());

    // Switched off, the port is never called; a failure sends no picture but the text and the
    // answer still go through.
    EXPECT_EQ(rig.screenshot->calls.load(), c.calls);
    EXPECT_EQ(call->start_message()->screenshot_jpeg, c.sent);
    EXPECT_EQ(call->start_message()->context_text, "words");
    EXPECT_TRUE(log.contains(c.log_line)) << c.log_line;
    // The capture message appears exactly when the switch is on.
    EXPECT_EQ(log.contains("Capturing screenshot for wand context"), c.enabled);
    EXPECT_EQ(rig.events->payloads_of("result-text"), std::vector<std::string>{"hello"});
  }
}

// Cases around the 4000-byte limit: a multi-byte character that would cross it is dropped whole;
// 3997 'c' plus the 3-byte euro is exactly 4000 bytes and kept, its "d" cut.
TEST(TruncateWandContext, CutsAtACharacterBoundaryAndWarnsOnlyWhenItCuts) {
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  const std::string e_acute = "\xC3\xA9";   // 2 bytes
  const std::string smile = "\xF0\x9F\x99\x82";
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"4001 ASCII bytes", std::string(4001, 'a'), std::string(4000, 'a'), true},
      {"exactly 4000 bytes", std::string(4000, 'b'), std::string(4000, 'b'), false},
      {"empty", "", "", false},
      {"a 3-byte character on bytes 3998 to 4000", std::string(3998, 'c') + euro + "tail",
       std::string(3998, 'c'), true},
      {"a 3-byte character ending on byte 3999", std::string(3997, 'c') + euro + "d",
       std::string(3997, 'c') + euro, true},
      {"a 2-byte character on bytes 3999 and 4000", std::string(3999, 'e') + e_acute,
       std::string(3999, 'e'), true},
      {"a 4-byte character across the limit", std::string(3997, 'f') + smile,
       std::string(3997, 'f'), true},
      {"invalid bytes are replaced, then cut", std::string(3999, 'g') + "\xFF",
       std::string(3999, 'g'), true},
      {"invalid bytes in a short text", "ok \xFF", "ok \xEF\xBF\xBD", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quorl::test::LogCapture log;
    // Invalid bytes become U+FFFD first: 3999 'g' plus one 0xFF grows from 4000 to 4002 bytes,
    // then the 3-byte replacement no longer fits and is dropped.
    const std::string cut = truncate_wand_context(c.text, kWandContextLimit);
    EXPECT_EQ(cut, c.expected);
    // Whatever the input, the result is valid UTF-8.
    EXPECT_TRUE(quorl::text::is_valid_utf8(cut));
    const std::string warning =
        fmt::format("Wand context truncated from {} to ~4000 bytes",
                    quorl::text::is_valid_utf8(c.text) ? c.text.size() : c.text.size() + 2);
    EXPECT_EQ(log.contains(warning), c.warned) << warning;
  }
}

// steps are the timeline's entries that begin with "sel "; clipboard_after at std::nullopt means
// the clipboard holds no text.
struct SelectionCase {
  std::string name;
  std::function<void(WandRig&)> arrange;
  std::string context;
  std::vector<std::string> steps;  // the selection port's calls, in order
  std::optional<std::string> clipboard_after;
  std::string log_line;  // empty: none checked
};

// The selection's order: the focused element, then the primary selection, and only then save,
// clear, copy, read and restore of the clipboard.
TEST(WandSelection, TheFocusedElementThenItsPrimarySelectionThenTheCopyChord) {
  const std::string no_tool = "No tool available to simulate Ctrl+C on Wayland (install ydotool)";
  const std::vector<SelectionCase> cases = {
      {"the focused element's own selection, before any other",
       [](WandRig& r) {
         r.selection->focused = Result<std::string>("words in the field");
         r.selection->app_selection = "words in the window";
         r.selection->clipboard = "mine";
       },
       "words in the field",
       {"focused"},
       "mine",
       "Selection read from the focused element"},
      {"nothing selected in the focused element: its application's primary selection",
       [](WandRig& r) {
         r.selection->focused = Result<std::string>("");
         r.selection->app_selection = "a label's words";
       },
       "a label's words",
       {"focused", "primary"},
       std::nullopt,
       "The focused element has no text selected"},
      {"a primary selection left in another window is not taken: copied instead",
       [](WandRig& r) {
         r.selection->focused = Result<std::string>("");
         // A primary selection owned by another window counts as a failure and leads to the copy
         // chord.
         r.selection->primary = fail("it belongs to another window than the focused one");
         r.selection->app_selection = "copied words";
         r.selection->clipboard = "mine";
       },
       "copied words",
       {"focused", "primary", "save", "clear", "copy", "read", "restore mine"},
       "mine",
       "Primary selection not used (it belongs to another window than the focused one), copying "
       "the selection"},
      {"the primary selection, no key pressed",
       [](WandRig& r) {
         r.selection->app_selection = "picked words";
         r.selection->clipboard = "mine";
       },
       "picked words",
       {"focused", "primary"},
       "mine",
       "Selection read from the primary selection"},
      {"an empty primary selection: copied, the clipboard put back",
       [](WandRig& r) {
         r.selection->primary = Result<std::string>("");
         r.selection->app_selection = "copied words";
         r.selection->clipboard = "mine";
       },
       "copied words",
       {"focused", "primary", "save", "clear", "copy", "read", "restore mine"},
       "mine",
       "Primary selection is empty, copying the selection"},
      {"no primary selection and no text on the clipboard: it holds none after",
       [](WandRig& r) {
         // With nothing on the clipboard to save, the restore puts nothing back, so it stays
         // empty.
         r.selection->primary = fail("Failed to run wl-paste");
         r.selection->app_selection = "copied";
       },
       "copied",
       {"focused", "primary", "save", "clear", "copy", "read", "restore (nothing)"},
       std::nullopt,
       "Primary selection not used (Failed to run wl-paste), copying the selection"},
      {"a clipboard that cannot be saved is not given up for a copy",
       [](WandRig& r) {
         r.selection->primary = Result<std::string>("");
         r.selection->app_selection = "never copied";
         r.selection->clipboard = "mine";
         // A save that fails ends the selection there: no clear and no copy, and the context is
         // empty.
         r.selection->save_error = "the clipboard's owner does not say what it holds";
       },
       "",
       {"focused", "primary", "save"},
       "mine",
       "The clipboard cannot be saved (the clipboard's owner does not say what it holds): nothing "
       "is copied"},
      {"nothing selected anywhere: an empty context",
       [](WandRig& r) { r.selection->clipboard = "mine"; },
       "",
       {"focused", "primary", "save", "clear", "copy", "read", "restore mine"},
       "mine",
       "Wand context captured: 0 chars"},
      {"the copy fails: nothing is read, the clipboard is put back",
       [&](WandRig& r) {
         r.selection->primary = Result<std::string>("");
         r.selection->app_selection = "never copied";
         r.selection->clipboard = "mine";
         // A failed copy skips the read, but the saved clipboard is still restored.
         r.selection->copy_error = no_tool;
       },
       "",
       {"focused", "primary", "save", "clear", "copy", "restore mine"},
       "mine",
       "Failed to copy selection: " + no_tool},
      {"a terminal is sent no copy chord",
       [](WandRig& r) {
         // In a terminal the chord is never sent, so the application's selection is not read and
         // the context stays empty.
         r.focus->result = FocusCheck{true, "terminal"};
         r.selection->primary = Result<std::string>("");
         r.selection->app_selection = "ls -l";
         r.selection->clipboard = "mine";
       },
       "",
       {"focused", "primary"},
       "mine",
       "The focused terminal has no selection: nothing to copy"},
      {"a focus check that does not answer in time counts as a terminal",
       [](WandRig& r) {
         // A focus check slower than the wand waits is treated as a terminal, so again no copy
         // chord.
         r.focus->delay = 1000ms;
         r.selection->primary = Result<std::string>("");
         r.selection->app_selection = "text";
       },
       "",
       {"focused", "primary"},
       std::nullopt,
       "The focused terminal has no selection: nothing to copy"},
      {"a long selection is cut to 4000 bytes",
       [](WandRig& r) { r.selection->app_selection = std::string(3998, 'x') + "\xE2\x82\xAC"; },
       std::string(3998, 'x'),
       {"focused", "primary"},
       std::nullopt,
       "Wand context truncated from 4001 to ~4000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quorl::test::LogCapture log;
    WandRig rig;
    c.arrange(rig);
    // The key is released as soon as the start message is out.
    const StartMessage start = rig.run(0ms);
    EXPECT_EQ(start.context_text, c.context);
    EXPECT_TRUE(start.command_mode);
    // The entries come back with the "sel " prefix stripped, as the expected steps show.
    std::vector<std::string> steps = rig.timeline->with_prefix("sel ");
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(rig.selection->clipboard_now(), c.clipboard_after);
    if (!c.log_line.empty()) {
      EXPECT_TRUE(log.contains(c.log_line)) << c.log_line;
    }
    // However the selection went, the session ran and delivered.
    EXPECT_EQ(rig.events->payloads_of("result-text"), std::vector<std::string>{"hello"});
  }
}

}  // namespace
}  // namespace quorl::session::test

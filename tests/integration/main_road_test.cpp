// The main road with the real program: a held key, speech into the
// microphone, the gateway's answer, and the text where the user wanted it.
// Each scenario starts the quorl binary once on the harness's desktop (X11,
// accessibility bus, window manager, PipeWire null sink) with the fake
// gateway's address, beside the GTK test window. Each voice scenario runs
// twice: with a gateway that sends its response headers as soon as the call
// arrives, and with one that sends them only with its first message, as gRPC
// servers written with Python's or Go's libraries do.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accessible.hpp"
#include "client.hpp"
#include "core/json.hpp"
#include "core/proc.hpp"
#include "fake_api/fake_api.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "fake_identity/fake_identity.hpp"
#include "fake_watcher.hpp"
#include "hostile_clipboard.hpp"
#include "program.hpp"
#include "program_on_desktop.hpp"
#include "test_support.hpp"
#include "x11_support.hpp"
#include "x11_windows.hpp"

namespace quorl::test {
namespace {

// The voice road, once with each kind of gateway.
class MainRoad : public ProgramOnDesktop,
                 public ::testing::WithParamInterface<FakeGateway::Headers> {
 protected:
  MainRoad() : ProgramOnDesktop(GetParam()) {}
};

// The dashboard's road, where how the gateway sends its headers is not the
// question.
class MainRoadDashboard : public ProgramOnDesktop {};

// The records of the log at info level and above, the level a user's log
// has (the tests ask for debug detail of the key listeners and the events),
// that hold any of `words`: what the user said, selected or was answered
// stays out of a log that is kept on disk and sent with bug reports.
std::vector<std::string> records_with(const std::string& log,
                                      const std::vector<std::string>& words) {
  std::vector<std::string> found;
  bool shown = false;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    start = end + 1;
    // "[2026-12-14T03:10:54Z INFO  quorl] message"; a continuation line
    // begins with blanks and belongs to the record above it.
    if (line.starts_with("[")) {
      const std::size_t level = line.find(' ') + 1;
      shown = line.compare(level, 5, "DEBUG") != 0 && line.compare(level, 5, "TRACE") != 0;
    }
    if (!shown) continue;
    for (const auto& word : words) {
      if (line.find(word) != std::string::npos) found.push_back(line);
    }
  }
  return found;
}

TEST_P(MainRoad, DictationTypesTheGatewaysTextIntoTheFocusedEntry) {
  const auto speech = make_speech(dir_.path(), "Quorl types what I say.");
  gateway_.push_script(Script()
                           .wait_for_stop()
                           .send(responses::final_transcript("Quorl types what I say."))
                           .send(responses::event(pb::EVENT_TYPE_LLM_COMPLETE)));
  ASSERT_NO_FATAL_FAILURE(start());

  // The speech plays once the microphone delivers: the harness's sound
  // server hands a new capture its first audio only after a second or two.
  const auto from = hold_key(kRightControl, "hotkey-pressed", [&] {
    wait_for_audio(0);
    play_into_microphone(speech);
  });
  ASSERT_TRUE(wait_for_idle(from)) << diagnostics();
  EXPECT_TRUE(wait_until([&] { return app_->entry_text() == "Quorl types what I say."; }))
      << app_->entry_text() << diagnostics();

  // The speech reached the gateway as 16 kHz mono PCM, then the stop.
  const auto call = gateway_.call(0);
  ASSERT_FALSE(call.requests.empty());
  EXPECT_EQ(call.requests.front().message.request_case(), Kind::kStartRequest);
  EXPECT_EQ(call.requests.front().message.start_request().mode_word(), "CHAT");
  EXPECT_EQ(call.count(Kind::kStopRequest), 1u);
  EXPECT_GT(audio_bytes(call), 32000u) << "at least a second of audio";
  EXPECT_GT(peak_of(call), 3000) << "the speech, not only the monitor's silence";

  const auto events = program_->events();
  EXPECT_EQ(
      state_words(events, from),
      (std::vector<std::string>{"connecting", "listening", "processing", "injecting", "idle"}))
      << diagnostics();
  const auto names = event_names(events, from);
  for (const char* name : {"hotkey-released", "final-text", "injection-success", "result-text"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  EXPECT_TRUE(program_->wait_for_event("result-text", "Quorl types what I say.", from, 1s));

  const auto history = history_of(*program_);
  ASSERT_TRUE(history.is_array() && history.size() == 1) << history.dump();
  EXPECT_EQ(history[0]["text"], "Quorl types what I say.");
  EXPECT_EQ(history[0]["mode"], "dictation");
  EXPECT_EQ(records_with(program_->log(), {"types what", "I say"}), std::vector<std::string>{});
}

// A program ended in the middle of typing left a key held down in the X
// server, repeating into whatever window had the focus. Stopped as soon as
// it says it injects, it puts the whole text in first: typed (a short
// text, its lent keycodes held until the entry has read them) or pasted
// (a long one).
TEST_P(MainRoad, StoppingTheProgramWhileItTypesFinishesTheTextFirst) {
  const std::string sentence =
      "Jede Stra\xC3\x9F"
      "e f\xC3\xBChrt \xC3\xBC"
      "ber K\xC3\xB6ln \xE2\x80\x94 \xC3\x87"
      "a va, "
      "\xC3\x91"
      "and\xC3\xBA!";
  std::string long_text;
  for (int i = 0; i < 10; ++i) long_text += (i == 0 ? "" : " ") + sentence;
  for (const std::string& text : {sentence, long_text}) {
    SCOPED_TRACE(text.size());
    gateway_.push_script(Script()
                             .wait_for_stop()
                             .send(responses::final_transcript(text))
                             .send(responses::event(pb::EVENT_TYPE_LLM_COMPLETE)));
    if (!app_) {
      ASSERT_NO_FATAL_FAILURE(start());
    } else {
      ASSERT_NO_FATAL_FAILURE(start_program(gateway_.url()));
      app_->set_entry_text("");
      app_->focus("entry");
      ASSERT_TRUE(wait_until([] { return active_window_title() == "Quorl test app"; }));
    }
    const auto from = hold_key(kRightControl, "hotkey-pressed");
    ASSERT_TRUE(program_->wait_for_event("state-changed", "injecting", from, 30s)) << diagnostics();
    EXPECT_EQ(program_->stop(), 0) << program_->stderr_text();
    const std::string log = program_->log();
    program_.reset();
    EXPECT_EQ(app_->entry_text(), text) << log;
    EXPECT_EQ(keys_down(), std::vector<int>{});
  }
}

TEST_P(MainRoad, WithAButtonFocusedTheResponseWindowShowsTheTextAndItsInjectTypesIt) {
  gateway_.push_script(Script()
                           .wait_for_stop()
                           .send(responses::final_transcript("Meet me at noon."))
                           .send(responses::event(pb::EVENT_TYPE_LLM_COMPLETE)));
  ASSERT_NO_FATAL_FAILURE(start());
  app_->focus("button");

  const auto from = hold_key(kRightControl, "hotkey-pressed");
  ASSERT_TRUE(wait_for_idle(from)) << diagnostics();
  const auto shown = wait_for_node(kPopupTitle, "push button", "Insert");
  ASSERT_TRUE(shown) << describe_tree(window_tree(kPopupTitle)) << diagnostics();
  for (const char* shows : {"\U0001F399", "Meet me at noon."}) {
    EXPECT_TRUE(wait_for_node(kPopupTitle, "", shows, 5s))
        << shows << "\n"
        << describe_tree(window_tree(kPopupTitle));
  }
  EXPECT_EQ(state_words(program_->events(), from),
            (std::vector<std::string>{"connecting", "listening", "processing", "idle"}));
  EXPECT_EQ(app_->entry_text(), "");

  // The user goes back to the entry and presses Insert.
  app_->focus("entry");
  const std::size_t before_inject = program_->events().size();
  ASSERT_TRUE(press(*shown));
  ASSERT_TRUE(program_->wait_for_event("state-changed", "idle", before_inject)) << diagnostics();
  EXPECT_TRUE(wait_until([&] { return app_->entry_text() == "Meet me at noon."; }))
      << app_->entry_text() << diagnostics();
  EXPECT_EQ(state_words(program_->events(), before_inject),
            (std::vector<std::string>{"injecting", "idle"}));
  EXPECT_TRUE(wait_until([&] { return window_tree(kPopupTitle).empty(); }, 10s))
      << "the response window closed";
}

TEST_P(MainRoad, TheWandSendsTheSelectionAndAScreenshotAndTypesTheRewrittenText) {
  gateway_.push_script(Script()
                           .wait_for_stop()
                           .send(responses::llm_chunk("", true, "The quick brown fox jumps."))
                           .send(responses::event(pb::EVENT_TYPE_LLM_COMPLETE)));
  ASSERT_NO_FATAL_FAILURE(start());
  app_->set_entry_text("the quick brown fox");
  app_->select_entry();

  const auto from = hold_key(kRightAlt, "wand-hotkey-pressed");
  ASSERT_TRUE(wait_for_idle(from)) << diagnostics();
  EXPECT_TRUE(wait_until([&] { return app_->entry_text() == "The quick brown fox jumps."; }))
      << app_->entry_text() << diagnostics();

  const auto call = gateway_.call(0);
  const auto& start = call.requests.front().message.start_request();
  EXPECT_EQ(start.mode_word(), "WAND");
  EXPECT_TRUE(start.command_mode());
  EXPECT_EQ(start.context_text(), "the quick brown fox");
  const std::string& jpeg = start.screenshot_jpeg();
  ASSERT_GT(jpeg.size(), 4u);
  EXPECT_EQ(jpeg.substr(0, 3), "\xff\xd8\xff") << "a JPEG";
  EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xff\xd9");

  EXPECT_EQ(state_words(program_->events(), from),
            (std::vector<std::string>{"capturing", "listening", "processing", "injecting", "idle"}))
      << diagnostics();
  const auto history = history_of(*program_);
  ASSERT_TRUE(history.is_array() && history.size() == 1) << history.dump();
  EXPECT_EQ(history[0]["mode"], "command");
  EXPECT_EQ(records_with(program_->log(), {"quick", "brown", "fox"}), std::vector<std::string>{});
}

TEST_P(MainRoad, AnAgentHeldPastHalfASecondAnswersAToolRequestAndShowsItsAnswer) {
  gateway_.push_script(
      Script()
          .wait_for_stop()
          .send(responses::tool_request("tool-1", "get_system_info", R"({"info_type":"time"})"))
          .wait_for_tool_results(1)
          .send(responses::llm_chunk("", true, "It is time for tea."))
          .send(responses::event(pb::EVENT_TYPE_LLM_COMPLETE)));
  ASSERT_NO_FATAL_FAILURE(start());

  const auto from = hold_key(kCapsLock, "agent-hotkey-pressed");
  ASSERT_TRUE(wait_for_idle(from)) << diagnostics();
  for (const char* shows : {"\U0001F916", "It is time for tea."}) {
    EXPECT_TRUE(wait_for_node(kPopupTitle, "", shows))
        << shows << "\n"
        << describe_tree(window_tree(kPopupTitle)) << diagnostics();
  }

  const auto call = gateway_.call(0);
  EXPECT_EQ(call.requests.front().message.start_request().mode_word(), "AGENT");
  ASSERT_EQ(call.count(Kind::kToolExecutionResult), 1u);
  for (const auto& r : call.requests) {
    if (r.message.request_case() != Kind::kToolExecutionResult) continue;
    const auto& result = r.message.tool_execution_result();
    EXPECT_EQ(result.request_id(), "tool-1");
    EXPECT_EQ(result.result().rfind("Time: ", 0), 0u) << result.result();
    EXPECT_EQ(result.error(), "");
  }

  const auto events = program_->events();
  EXPECT_EQ(state_words(events, from),
            (std::vector<std::string>{"connecting", "listening", "processing", "idle"}));
  EXPECT_TRUE(program_->wait_for_event("agent-result", "It is time for tea.", from, 1s));
  EXPECT_EQ(app_->entry_text(), "") << "an agent's answer is not typed";
  const auto history = history_of(*program_);
  ASSERT_TRUE(history.is_array() && history.size() == 1) << history.dump();
  EXPECT_EQ(history[0]["mode"], "agent");
  EXPECT_EQ(records_with(program_->log(), {"time for tea"}), std::vector<std::string>{});

  // The held key turned the lock on: turn it off again for the next test.
  EXPECT_EQ(program_->stop(), 0);
  program_.reset();
  keys_.tap(kCapsLock);
}

// A panel's middle click on the tray icon, as the indicator receives it.
void middle_click(const FakeWatcher& watcher) {
  const auto item = *watcher.item();
  GError* error = nullptr;
  GVariant* out = g_dbus_connection_call_sync(
      watcher.connection(), item.first.c_str(), item.second.c_str(), "org.kde.StatusNotifierItem",
      "SecondaryActivate", g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  ASSERT_NE(out, nullptr) << error->message;
  g_variant_unref(out);
}

TEST_P(MainRoad, AMiddleClickOnTheTrayIconStopsTheRecording) {
  FakeWatcher watcher;
  gateway_.push_script(Script()
                           .wait_for_stop()
                           .send(responses::llm_chunk("", true, "Stopped from the tray."))
                           .send(responses::event(pb::EVENT_TYPE_LLM_COMPLETE)));
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(wait_until([&] { return watcher.item().has_value(); })) << diagnostics();

  // The agent's key stays held: only the tray can have stopped it.
  const auto from = hold_key(kCapsLock, "agent-hotkey-pressed", [&] {
    wait_for_audio(0);
    middle_click(watcher);
    EXPECT_TRUE(
        gateway_.wait_until([&] { return gateway_.call(0).count(Kind::kStopRequest) == 1; }, 30s))
        << diagnostics();
  });
  ASSERT_TRUE(wait_for_idle(from)) << diagnostics();
  EXPECT_TRUE(program_->wait_for_event("agent-result", "Stopped from the tray.", from, 10s));
  EXPECT_EQ(state_words(program_->events(), from),
            (std::vector<std::string>{"connecting", "listening", "processing", "idle"}));

  EXPECT_EQ(program_->stop(), 0);
  program_.reset();
  keys_.tap(kCapsLock);
}

TEST_P(MainRoad, AGatewayThatRefusesTheCallShowsTheErrorAndTypesNothing) {
  gateway_.set_default_script(
      Script::refuse(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "token rejected")));
  ASSERT_NO_FATAL_FAILURE(start());

  std::optional<std::size_t> error;
  const auto from = hold_key(kRightControl, "hotkey-pressed", [&] {
    error = program_->wait_for_event([](const SentEvent& e) { return e.name == "gateway-error"; },
                                     0, 30s);
  });
  ASSERT_TRUE(error) << diagnostics();
  // The bubble stays up with the error until the late "idle" hides it. On a
  // busy desktop the window manager may map it after the refusal is back, so
  // the bubble is looked for until it shows or the session has gone idle:
  // the events are read first, so a bubble found is one shown before "idle".
  bool on_screen = false;
  wait_until([&] {
    const auto words = state_words(program_->events(), from);
    const bool idle = std::ranges::find(words, "idle") != words.end();
    on_screen = !idle && window_viewable(kBubble);
    return on_screen || idle;
  });
  EXPECT_TRUE(on_screen) << "the error was never on screen";
  ASSERT_TRUE(wait_for_idle(from)) << diagnostics();
  EXPECT_TRUE(wait_until([] { return !window_viewable(kBubble); }));
  const auto events = program_->events();
  // The user reads their situation; the gateway's own words are the log's.
  EXPECT_EQ(events[*error].payload.get<std::string>(),
            "Your sign-in has expired. Sign in to Quorl again.");
  EXPECT_NE(program_->log().find("token rejected"), std::string::npos);
  EXPECT_EQ(state_words(events, from),
            (std::vector<std::string>{"connecting", "listening", "idle"}));
  const auto names = event_names(events, from);
  for (const char* name : {"final-text", "result-text", "injection-success", "injection-error"}) {
    EXPECT_EQ(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  EXPECT_EQ(app_->entry_text(), "");
  EXPECT_FALSE(std::filesystem::exists(program_->data_dir() / "history.json"));
  EXPECT_EQ(gateway_.call_count(), 2u) << "one reconnect, then the error";
}

TEST_F(MainRoadDashboard, AQuitWhileTheUsersClipboardIsSavedEndsTheSaveAndTypesTheText) {
  // The user's clipboard is held by an owner that gives a thousand forms
  // at 0.2 s each; the long answer's paste saves it first. A SIGTERM then
  // ends the save at once, and the answer is typed instead of pasted, as
  // typing waits on no clipboard: the text is not lost, the quit waits for
  // no owner, and the clipboard stays with its owner.
  const std::string text =
      "A long answer that is pasted rather than typed, once the clipboard is saved.";
  gateway_.push_script(Script()
                           .wait_for_stop()
                           .send(responses::final_transcript(text))
                           .send(responses::event(pb::EVENT_TYPE_LLM_COMPLETE)));
  ASSERT_NO_FATAL_FAILURE(start());
  HostileOwner owner({1000, 200ms, 16, false});
  ASSERT_TRUE(owner.owns());
  hold_key(kRightControl, "hotkey-pressed");
  ASSERT_TRUE(wait_until([&] { return owner.served() >= 2; }, 60s)) << diagnostics();
  EXPECT_EQ(program_->stop(), 0) << program_->stderr_text();
  const std::string log = program_->log();
  program_.reset();
  EXPECT_EQ(app_->entry_text(), text) << log;
  // Had the quit waited for the save to give up by itself, the save would
  // have said so.
  EXPECT_EQ(log.find("did not hand over all it holds"), std::string::npos) << log;
  EXPECT_TRUE(owner.owns());
}

// The dashboard's lists meet the sessions: a word added in Dictionary goes
// to the recogniser with the next session, a snippet added in Snippets
// expands in the typed text, and History shows the session.
TEST_F(MainRoadDashboard, TheDashboardsWordsAndSnippetsReachTheNextDictationWhichHistoryShows) {
  gateway_.push_script(Script()
                           .wait_for_stop()
                           .send(responses::final_transcript("Deploy it to Kubernetes, sig"))
                           .send(responses::event(pb::EVENT_TYPE_LLM_COMPLETE)));
  ASSERT_NO_FATAL_FAILURE(start_program(gateway_.url()));
  ASSERT_NO_FATAL_FAILURE(sign_in());

  ASSERT_NO_FATAL_FAILURE(add_word("Kubernetes"));
  ASSERT_NO_FATAL_FAILURE(add_snippet("sig", "Ada Lovelace"));
  ASSERT_FALSE(in_dashboard("", "1 snippet").path.empty());

  ASSERT_NO_FATAL_FAILURE(start_app());
  const auto from = hold_key(kRightControl, "hotkey-pressed");
  ASSERT_TRUE(wait_for_idle(from)) << diagnostics();
  EXPECT_TRUE(wait_until([&] {
    return app_->entry_text() == "Deploy it to Kubernetes, Ada Lovelace";
  })) << app_->entry_text()
      << diagnostics();
  const auto call = gateway_.call(0);
  ASSERT_FALSE(call.requests.empty());
  const auto& start = call.requests.front().message.start_request();
  ASSERT_EQ(start.dictionary_words_size(), 1);
  EXPECT_EQ(start.dictionary_words(0), "Kubernetes");

  // History reads the list at its first visit.
  ASSERT_NO_FATAL_FAILURE(press_in_dashboard("link", "History"));
  EXPECT_FALSE(in_dashboard("", "Deploy it to Kubernetes, Ada Lovelace").path.empty());
  const auto history = history_of(*program_);
  ASSERT_TRUE(history.is_array() && history.size() == 1) << history.dump();
  EXPECT_EQ(history[0]["text"], "Deploy it to Kubernetes, Ada Lovelace");
}

// Home shows the signed-in account's figures from the product's API
// service: an account with words gets the normal layout.
TEST_F(MainRoadDashboard, HomeShowsTheAccountsStreakMinutesAndWords) {
  FakeApi api;
  api.reply(
      "GET", "/api/user/stats",
      ApiReply::json(200, R"({"streak": 3, "total_time_saved_ms": 90000, "total_words": 15400})"));
  ASSERT_NO_FATAL_FAILURE(start_program(api.url()));
  ASSERT_NO_FATAL_FAILURE(sign_in());
  // Each tile reads as one phrase; 90 s are rounded up to 2 minutes.
  for (const char* tile : {"3 Day Streak", "2 Mins Saved", "15.4k Words"}) {
    EXPECT_FALSE(in_dashboard("grouping", tile).path.empty()) << tile;
  }
  EXPECT_FALSE(in_dashboard("heading", "Three Keys. Three Superpowers.").path.empty());
  const auto requests = api.requests();
  const auto stats = std::find_if(requests.begin(), requests.end(), [](const ApiRequest& r) {
    return r.method == "GET" && r.path == "/api/user/stats";
  });
  ASSERT_NE(stats, requests.end());
  EXPECT_TRUE(stats->header("Authorization").value_or("").starts_with("Bearer "));
}

// A service connects from its card through the browser and the product's
// API service, and disconnects again.
TEST_F(MainRoadDashboard, AServiceConnectsAndDisconnectsFromItsCard) {
  FakeApi api;
  api.reply("POST", "/api/integrations/slack/auth",
            ApiReply::json(200, R"({"url": "https://slack.example.com/oauth?state=1"})"));
  FakePrograms programs;
  programs.add_simple("xdg-open", "");
  ASSERT_NO_FATAL_FAILURE(start_program(api.url()));
  ASSERT_NO_FATAL_FAILURE(sign_in());

  ASSERT_NO_FATAL_FAILURE(press_in_dashboard("link", "Connections"));
  // The cards' buttons all read "Connect"; Slack's is the one after its title.
  const auto slack_button = [&](const std::string& label) {
    for (int i = 0; i < 300; ++i) {
      const auto tree = window_tree(kDashboard);
      const auto title = std::find_if(tree.begin(), tree.end(), [](const AccessibleNode& n) {
        return n.role == "heading" && (n.name == "Slack" || n.text == "Slack");
      });
      const auto button = std::find_if(
          title, tree.end(), [](const AccessibleNode& n) { return n.role == "push button"; });
      if (title != tree.end() && button != tree.end() && button->name == label) return *button;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "Slack's button never read " << label << "\n"
                  << describe_tree(window_tree(kDashboard)) << diagnostics();
    return AccessibleNode{};
  };
  ASSERT_TRUE(press(slack_button("Connect")));
  ASSERT_TRUE(wait_until([&] { return !programs.calls("xdg-open").empty(); })) << diagnostics();
  EXPECT_EQ(programs.calls("xdg-open"),
            std::vector<std::string>{"https://slack.example.com/oauth?state=1"});

  // The sign-in in the browser ends: the next poll of 5 s sees it.
  api.set_connected("slack", true);
  const auto disconnect = slack_button("Disconnect");
  ASSERT_FALSE(disconnect.path.empty());
  ASSERT_TRUE(press(disconnect));
  slack_button("Connect");
  const auto requests = api.requests();
  const auto to = [&](const std::string& method, const std::string& path) {
    return std::count_if(requests.begin(), requests.end(),
                         [&](const ApiRequest& r) { return r.method == method && r.path == path; });
  };
  EXPECT_EQ(to("POST", "/api/integrations/slack/auth"), 1);
  EXPECT_EQ(to("POST", "/api/integrations/slack/disconnect"), 1);
  for (const auto& r : requests) {
    EXPECT_TRUE(r.header("Authorization").value_or("").starts_with("Bearer ")) << r.target;
  }
}

// Without a sound server there is no microphone. Holding the key shows the
// microphone's error on the bubble, announced to assistive software as an
// alert, for as long as the key is held and a while after the release; the
// gateway is sent nothing and "listening" is never said. The tray's "Stop
// Recording" can be chosen only while the session records.
TEST_F(MainRoadDashboard, WithoutASoundServerTheBubbleTellsTheUserWhileTheKeyIsHeld) {
  FakeWatcher watcher;
  ASSERT_NO_FATAL_FAILURE(
      start_program(gateway_.url(), {{"PULSE_SERVER", (dir_ / "no-sound-server").string()}}));
  ASSERT_NO_FATAL_FAILURE(start_app());
  const std::string told =
      "Quorl cannot hear a microphone. Connect one, and check that the sound server (PipeWire or "
      "PulseAudio) is running.";
  const std::size_t calls = gateway_.call_count();
  const auto stop_item = [&] { return watcher.menu_item_enabled("Stop Recording"); };
  ASSERT_TRUE(wait_until([&] { return stop_item().has_value(); })) << diagnostics();
  EXPECT_EQ(stop_item(), false) << "nothing records yet";
  const auto from = hold_key(kRightControl, "hotkey-pressed", [&] {
    ASSERT_TRUE(program_->wait_for_event("gateway-error", told, 0, 30s)) << diagnostics();
    EXPECT_TRUE(wait_until([&] { return stop_item() == true; })) << "recording";
    // WebKit gives role="alert" the accessible role "notification", and
    // the state word's role="status" the role "statusbar".
    const auto alert = wait_for_node(kBubble, "notification", "cannot hear a microphone");
    EXPECT_TRUE(wait_for_node(kBubble, "statusbar", "No microphone"));
    EXPECT_TRUE(alert) << describe_tree(window_tree(kBubble));
    EXPECT_TRUE(wait_until([] { return window_viewable(kBubble); })) << "no bubble on screen";
    // Still held: the session waits for the release with its error shown.
    EXPECT_EQ(state_words(program_->events(), 0).back(), "connecting");
  });
  const auto released = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for_idle(from)) << diagnostics();
  // Left on screen to be read after the release.
  EXPECT_GE(std::chrono::steady_clock::now() - released, 3s);
  EXPECT_TRUE(wait_until([&] { return stop_item() == false; })) << "nothing records any more";
  EXPECT_TRUE(wait_until([] { return !window_viewable(kBubble); }));
  EXPECT_EQ(state_words(program_->events(), from),
            (std::vector<std::string>{"connecting", "idle"}));
  // A call opened beside the microphone's start is ended unused.
  for (std::size_t n = calls; n < gateway_.call_count(); ++n) {
    EXPECT_EQ(gateway_.call(n).count(Kind::kStartRequest), 0u);
    EXPECT_EQ(gateway_.call(n).count(Kind::kAudioChunk), 0u);
  }
  EXPECT_TRUE(program_->wait_for_log("No input device available", 1s));
}

// WebKit's memory pressure monitor, a thread started with the first web
// process, read the system's memory figures every one to five seconds for as
// long as the program ran, waiting or not: the program turns it off.
TEST_F(MainRoadDashboard, NoThreadOfTheProgramWatchesTheSystemsMemory) {
  ASSERT_NO_FATAL_FAILURE(start_program(gateway_.url()));
  // The welcome page is drawn by a web process, with which WebKit started
  // its monitor until now.
  ASSERT_FALSE(in_dashboard("push button", "Continue with Email").path.empty());
  std::vector<std::string> threads;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(program_->pid()) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    threads.push_back(read_file(task.path() / "comm"));
  }
  ASSERT_FALSE(threads.empty()) << ec.message();
  for (const auto& name : threads) {
    EXPECT_EQ(name.find("PressureMonitor"), std::string::npos) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(GatewayHeaders, MainRoad,
                         ::testing::Values(FakeGateway::Headers::AtOnce,
                                           FakeGateway::Headers::WithFirstMessage),
                         [](const auto& test) { return to_string(test.param); });

}  // namespace
}  // namespace quorl::test

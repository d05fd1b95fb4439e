// Voice sessions from start to delivered text with the program's real
// ports: microphone through the sound server's null sink, the gateway client
// against the fake gateway, focus detection over the accessibility bus,
// XTest typing into the GTK test window, the user's data files and the
// shell's windows. Also the response popup's place on the desktop and the
// key listener during our own typing.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <xcb/xcb.h>

#include <cmath>
#include <cstdint>
#include <future>
#include <optional>
#include <thread>

#include "account_desktop.hpp"
#include "app/setup.hpp"
#include "core/proc.hpp"
#include "hotkey/config.hpp"
#include "hotkey/x11_listener.hpp"
#include "page_screenshot.hpp"
#include "runtime/runtime.hpp"
#include "session_desktop.hpp"
#include "tone.hpp"
#include "userdata/history.hpp"
#include "userdata/userdata.hpp"
#include "x11_support.hpp"

namespace quorl::test {
namespace {

std::vector<std::int16_t> samples_of(const RecordedCall& call) {
  std::vector<std::int16_t> out;
  for (const auto& r : call.requests) {
    if (r.message.has_audio_chunk()) append_samples(out, r.message.audio_chunk().pcm_data());
  }
  return out;
}

// Whether a stream plays into the null sink whose monitor is the microphone.
bool null_sink_plays() {
  proc::Options o;
  o.capture_stdout = true;
  o.capture_stderr = true;
  o.timeout = 10s;
  const auto listed = proc::run({"pactl", "list", "short", "sink-inputs"}, o);
  return listed && listed->success() && !listed->out.empty();
}

// The X server's time now: the stamp of a change to a window of ours.
std::uint32_t x11_server_time() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  xcb_change_property(c, XCB_PROP_MODE_APPEND, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0,
                      nullptr);
  xcb_flush(c);
  std::uint32_t time = 0;
  while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
    const bool changed = (event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY;
    if (changed) time = reinterpret_cast<xcb_property_notify_event_t*>(event)->time;
    std::free(event);
    if (changed) break;
  }
  xcb_disconnect(c);
  return time;
}

// A text that is shown, not typed.
const std::vector<std::string> kNotTyped{"state:connecting", "state:listening", "state:processing",
                                         "final-text",       "result-text",     "state:idle"};

class SessionOnDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The screen's one monitor does not start at the screen's origin, so a
    // place computed without the monitor's origin is visibly wrong.
    proc::Options quiet;
    quiet.capture_stdout = true;
    quiet.capture_stderr = true;
    const auto monitor = proc::run(
        {"xrandr", "--setmonitor", "quorl-test", "1280/338x800/211+640+200", "screen"}, quiet);
    monitor_set_ = monitor && monitor->success();
    desk_ = new SessionDesktop("debug,quorl::hotkey=trace");
  }
  static void TearDownTestSuite() {
    delete desk_;
    desk_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(desk_->error.empty()) << desk_->error;
    ASSERT_TRUE(monitor_set_);
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& m : desk_->log().messages()) std::fprintf(stderr, "log: %s\n", m.c_str());
    }
    // Whatever a test left open goes, without saving its place.
    if (desk_->shell().has_window("response-popup")) {
      desk_->shell().destroy("response-popup");
      pump_until([] { return !desk_->shell().has_window("response-popup"); }, 5s);
    }
  }

  SessionDesktop& desk() { return *desk_; }
  shell::Shell& shell() { return desk_->shell(); }
  session::SessionEngine& engine() { return *desk_->engine; }
  std::filesystem::path data_dir() { return shell().data_dir(); }

  // One page-started dictation: start, `speak` until it says enough, stop,
  // wait for the clean-up. Returns the gateway call's index.
  void dictate(const std::function<bool(const RecordedCall&)>& speak, std::size_t& call_index) {
    const std::size_t before = desk().gateway.call_count();
    auto started = run_pumped(engine().start_session());
    ASSERT_TRUE(started.has_value()) << started.error();
    ASSERT_TRUE(pump_until([&] { return desk().gateway.call_count() > before; }));
    call_index = before;
    ASSERT_TRUE(pump_until([&] { return speak(desk().gateway.call(before)); }, 30s));
    stopped_at_ = Clock::now();
    run_pumped(engine().stop_session());
    ASSERT_TRUE(pump_until([&] { return desk().events.idle_since(mark_); }, 40s))
        << ::testing::PrintToString(desk().events.since(mark_));
  }
  void begin() { mark_ = desk().events.mark(); }
  std::vector<std::string> seen() const { return desk_->events.since(mark_); }

  static bool started_streaming(const RecordedCall& call) {
    return call.count(pb::AudioRequest::kStartRequest) == 1 &&
           call.count(pb::AudioRequest::kAudioChunk) >= 1;
  }

  std::size_t mark_ = 0;
  Clock::time_point stopped_at_;
  static inline SessionDesktop* desk_ = nullptr;
  static inline bool monitor_set_ = false;
};

TEST_F(SessionOnDesktop, ADictationRecordsTheMicrophoneAndTypesTheGatewaysText) {
  ASSERT_NE(std::getenv("PULSE_RUNTIME_PATH"), nullptr) << "needs the harness's --pulse";
  ASSERT_TRUE(userdata::save_dictionary_entry(data_dir(), std::nullopt, "Quorl"));
  desk().app->set_entry_text("");
  ASSERT_TRUE(desk().focus("entry", "text"));

  // A 440 Hz tone into the null sink whose monitor is the microphone.
  TempDir dir;
  const auto tone = (dir / "tone.wav").string();
  proc::Options options;
  options.capture_stderr = true;
  const auto made = proc::run({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", tone, "synth",
                               "8", "sine", "440", "vol", "0.5"},
                              options);
  ASSERT_TRUE(made && made->success()) << (made ? made->err : made.error());
  auto player = std::async(std::launch::async, [tone] {
    proc::Options o;
    o.capture_stderr = true;
    o.timeout = std::chrono::seconds(30);
    return proc::run({"paplay", "-d", "virt", tone}, o);
  });
  // The tone plays before the session starts, so all it records is the tone.
  ASSERT_TRUE(pump_until(null_sink_plays, 20s));

  // The gateway answers the call only once it has heard two seconds: the
  // session streams before any answer.
  Script script = answer_with("Typed by Quorl, end to end.", "typed by quorl end to end");
  script.headers = false;
  script.steps.insert(
      script.steps.begin(),
      {Script::Wait{[](const RecordedCall& call) { return audio_bytes(call) >= 2 * 32000; }},
       Script::Send{responses::event(pb::EVENT_TYPE_SESSION_STARTED).SerializeAsString()}});
  desk().gateway.push_script(std::move(script));
  const std::size_t bubble_states = desk().page_state_count("bubble");
  begin();
  const auto started_at = Clock::now();
  std::size_t index = 0;
  ASSERT_NO_FATAL_FAILURE(
      dictate([](const RecordedCall& call) { return audio_bytes(call) >= 4 * 32000; }, index));

  ASSERT_TRUE(
      pump_until([&] { return desk().app->entry_text() == "Typed by Quorl, end to end."; }, 20s))
      << desk().app->entry_text();
  EXPECT_EQ(seen(), (std::vector<std::string>{"state:connecting", "state:listening",
                                              "state:processing", "final-text", "state:injecting",
                                              "injection-success", "result-text", "state:idle"}));
  EXPECT_EQ(desk().events.payloads(mark_, "result-text"),
            std::vector<json::Ordered>{json::Ordered("Typed by Quorl, end to end.")});
  // The bubble's page heard the same states.
  EXPECT_EQ(desk().page_states("bubble", bubble_states),
            R"(["connecting","listening","processing","injecting","idle"])");

  ASSERT_TRUE(desk().gateway.wait_for_call_end(index));
  const RecordedCall call = desk().gateway.call(index);
  EXPECT_FALSE(call.metadata_value("authorization").has_value());  // signed out
  ASSERT_GE(call.requests.size(), 3u);
  ASSERT_TRUE(call.requests.front().message.has_start_request());
  const auto& start = call.requests.front().message.start_request();
  EXPECT_EQ(start.language_code(), "en-US");
  EXPECT_EQ(start.mode_word(), "CHAT");
  EXPECT_EQ(start.audio_config().sample_rate_hz(), 16000);
  EXPECT_EQ(start.audio_config().channel_count(), 1);
  EXPECT_FALSE(start.command_mode());
  EXPECT_EQ(
      std::vector<std::string>(start.dictionary_words().begin(), start.dictionary_words().end()),
      std::vector<std::string>{"Quorl"});
  // Audio chunks numbered from 0 without a gap, then the one stop.
  ASSERT_TRUE(call.requests.back().message.has_stop_request());
  EXPECT_EQ(call.count(pb::AudioRequest::kStopRequest), 1u);
  std::uint64_t expected_sequence = 0;
  for (std::size_t i = 1; i + 1 < call.requests.size(); ++i) {
    const auto& m = call.requests[i].message;
    ASSERT_TRUE(m.has_audio_chunk()) << i;
    EXPECT_EQ(m.audio_chunk().sequence_number(), expected_sequence++);
    ASSERT_FALSE(m.audio_chunk().pcm_data().empty());
    ASSERT_EQ(m.audio_chunk().pcm_data().size() % 2, 0u);
  }

  // Nothing heard before the gateway answered is lost: the audio covers
  // the whole time from the start to the stop, less the device's opening,
  // which the null sink's monitor makes slow (up to about two seconds
  // before its first period).
  const double heard = static_cast<double>(audio_bytes(call)) / 32000.0;
  const double spoken = std::chrono::duration<double>(stopped_at_ - started_at).count();
  RecordProperty("heard_s", std::to_string(heard));
  RecordProperty("spoken_s", std::to_string(spoken));
  EXPECT_GT(heard, spoken - 3.0);
  EXPECT_LT(heard, spoken + 0.5);
  EXPECT_NEAR(tone_frequency(samples_of(call), 4000), 440.0, 5.0);

  const auto history = history::load_entries(data_dir());
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.front().text, "Typed by Quorl, end to end.");
  EXPECT_EQ(history.front().mode, "dictation");
  EXPECT_FALSE(history.front().input.has_value());
  EXPECT_TRUE(desk().logged("Audio capture stopped"));
  EXPECT_FALSE(engine().recording());
  const auto played = player.get();
  EXPECT_TRUE(played && played->success());
}

TEST_F(SessionOnDesktop, IdleComesOnlyOnceTheEntryHasTheLastCharacter) {
  // A plain text is typed, a long one pasted: when the pages hear "idle"
  // (and "injection-success" before it) the entry holds all of it.
  std::string pasted;
  while (pasted.size() < 1500) {
    pasted +=
        "Gr\xC3\xBC\xC3\x9F"
        "e aus K\xC3\xB6ln, \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 "
        "\xE4\xB8\x96\xE7\x95\x8C! ";
  }
  const std::vector<std::string> texts = {"Plain words that the entry reads key by key, then more.",
                                          pasted};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    desk().app->set_entry_text("");
    ASSERT_TRUE(desk().focus("entry", "text"));
    desk().gateway.push_script(answer_with(text));
    begin();
    std::size_t index = 0;
    ASSERT_NO_FATAL_FAILURE(dictate(started_streaming, index));
    EXPECT_EQ(desk().app->entry_text(), text);
    const auto events = seen();
    EXPECT_NE(std::find(events.begin(), events.end(), "injection-success"), events.end());
  }
}

TEST_F(SessionOnDesktop, AFocusedButtonGetsTheExpandedTextInThePopup) {
  ASSERT_TRUE(userdata::save_snippet_entry(data_dir(), std::nullopt, "sig", "Kind regards, Quorl"));
  desk().app->set_entry_text("untouched");
  ASSERT_TRUE(desk().focus("button", "push button"));
  desk().gateway.push_script(answer_with("sig"));
  begin();
  std::size_t index = 0;
  ASSERT_NO_FATAL_FAILURE(dictate(started_streaming, index));

  EXPECT_EQ(seen(), kNotTyped);
  EXPECT_EQ(desk().events.payloads(mark_, "result-text"),
            std::vector<json::Ordered>{json::Ordered("Kind regards, Quorl")});
  ASSERT_TRUE(pump_until([&] { return shell().is_visible("response-popup") == true; }));
  ASSERT_TRUE(wait_for_page(shell(), "response-popup"));
  EXPECT_EQ(run_js(shell(), "response-popup", "return location.search"), R"("?mode=dictation")");
  // The popup's page asks for the text through the command table: what was
  // recorded and would have been typed.
  EXPECT_EQ(
      run_js(shell(), "response-popup", "return await appShell.core.invoke('get_final_text')"),
      R"("Kind regards, Quorl")");
  EXPECT_EQ(history::load_entries(data_dir()).front().text, "Kind regards, Quorl");
  EXPECT_EQ(desk().app->entry_text(), "untouched");
}

TEST_F(SessionOnDesktop, NothingIsTypedWhileOurOwnWindowHasTheFocus) {
  ASSERT_TRUE(
      userdata::save_snippet_entry(data_dir(), std::nullopt, "dash", "for the dashboard only"));
  desk().app->set_entry_text("untouched");
  ASSERT_TRUE(desk().focus("entry", "text"));
  shell().show("main");
  shell().focus("main");
  ASSERT_TRUE(pump_until([&] { return shell().is_focused("main") == true; }, 10s));
  desk().gateway.push_script(answer_with("dash"));
  begin();
  std::size_t index = 0;
  ASSERT_NO_FATAL_FAILURE(dictate(started_streaming, index));

  EXPECT_EQ(seen(), (std::vector<std::string>{"state:connecting", "state:listening",
                                              "state:processing", "final-text", "own-field-text",
                                              "result-text", "state:idle"}));
  EXPECT_TRUE(desk().logged("Quorl window focused, handing the text to its focused field"));
  // The page's focused field gets the text that is recorded.
  EXPECT_EQ(desk().events.payloads(mark_, "own-field-text"),
            std::vector<json::Ordered>{json::Ordered("for the dashboard only")});
  EXPECT_FALSE(shell().has_window("response-popup"));
  EXPECT_EQ(history::load_entries(data_dir()).front().text, "for the dashboard only");
  pump_for(300ms);
  EXPECT_EQ(desk().app->entry_text(), "untouched");
}

TEST_F(SessionOnDesktop, KeysOurOwnTypingPressesAreNotTakenAsHotkeys) {
  // Left Shift as the dictation key: the typing presses it for every capital.
  auto actions = std::make_shared<hotkey::ActionChannel>(runtime::Runtime::global().executor());
  hotkey::Hotkeys keys;
  keys.actions = hotkey::ActionSender(actions);
  hotkey::config::apply_config({"ShiftLeft", "AltRight", "CapsLock"}, keys.keys);
  hotkey::Context context =
      app::hotkey_context(shell(), desk().parts().state, engine(), [] { return false; });
  context.hotkeys = &keys;
  std::jthread listener([context](std::stop_token stop) {
    hotkey::detector::other_impl::start_listener(context, {}, stop);
  });
  ASSERT_TRUE(pump_until([&] { return desk().logged_prefix("XRecord: recording key events"); }));

  desk().app->set_entry_text("");
  ASSERT_TRUE(desk().focus("entry", "text"));
  begin();
  run_pumped(engine().inject_text("Hello World from quorl"));
  ASSERT_TRUE(pump_until([&] { return desk().app->entry_text() == "Hello World from quorl"; }, 10s))
      << desk().app->entry_text();
  const auto shift_releases = [&] {
    const auto all = desk().log().messages();
    return std::count(all.begin(), all.end(), "XRecord: key release 50 handled");
  };
  // Both capitals' Shift presses reached the listener, which let them be.
  ASSERT_TRUE(pump_until([&] { return shift_releases() >= 2; }, 10s));
  EXPECT_FALSE(actions->try_receive().has_value());

  // The user's own press of the same key still counts. The typing ends once
  // the entry has read its keys, so the user may press at once: when the X
  // server's clock, which may lag ours a little, has passed the typing's end.
  ASSERT_TRUE(pump_until([&] { return !engine().injection().covers_x11_time(x11_server_time()); }))
      << "the X server's clock never passed the typing's end";
  const auto before = shift_releases();
  hotkey::testing::XTestKeys user;
  ASSERT_TRUE(user.ok());
  user.tap(50);
  ASSERT_TRUE(pump_until([&] { return shift_releases() > before; }, 10s));
  EXPECT_EQ(actions->try_receive(), hotkey::HotkeyAction::DictationStart);
  EXPECT_EQ(actions->try_receive(), hotkey::HotkeyAction::DictationStop);
  listener.request_stop();
  listener.join();
  // The typing's own events reach the pages after it returned; the next
  // test must not take them for its own.
  EXPECT_TRUE(pump_until([&] { return desk().events.idle_since(mark_); }, 10s))
      << ::testing::PrintToString(seen());
}

TEST_F(SessionOnDesktop, AGatewayThatRefusesTheCallEndsTheSessionAndReleasesTheMicrophone) {
  // The call and its one reconnect are both refused.
  for (int i = 0; i < 2; ++i) {
    desk().gateway.push_script(
        Script::refuse(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gateway is down")));
  }
  const auto entries_before = history::load_entries(data_dir()).size();
  begin();
  auto started = run_pumped(engine().start_session());
  ASSERT_TRUE(started.has_value()) << started.error();
  const auto generation = engine().latest_generation();
  ASSERT_TRUE(pump_until([&] { return desk().events.idle_since(mark_); }, 40s));

  EXPECT_EQ(seen(), (std::vector<std::string>{"state:connecting", "state:listening",
                                              "gateway-error", "state:idle"}));
  EXPECT_TRUE(desk().logged_prefix("Streaming failed, reconnecting: "));
  // Whether or not the device had opened yet, it is closed (or never opens).
  const std::string opened = fmt::format("Opening input device default for session {}", generation);
  const std::string closed = fmt::format("Input device closed for session {}", generation);
  EXPECT_TRUE(pump_until([&] { return desk().logged(opened) == desk().logged(closed); }, 10s));
  EXPECT_FALSE(engine().recording());
  EXPECT_FALSE(shell().has_window("response-popup"));
  EXPECT_EQ(history::load_entries(data_dir()).size(), entries_before);
}

TEST_F(SessionOnDesktop, ASessionCarriesTheAccountsFreshTokenAndNoneWhenSignedOut) {
  FakeIdentity identity;
  identity.add_account({"ann@example.com", "secret-ann", "uid-ann", std::nullopt});
  ScopedEnv identity_url("QUORL_IDENTITY_URL", identity.url());
  ScopedEnv token_url("QUORL_TOKEN_URL", identity.url());
  const auto command = [&](const std::string& name, json::Ordered payload) {
    PendingCall call(app::shell_context(shell(), &desk().parts()), name, std::move(payload));
    EXPECT_TRUE(pump_until([&] { return call.answered(); }, 30s)) << name;
    return call.wait();
  };
  ASSERT_TRUE(command("auth_sign_in_email",
                      json::Ordered{{"email", "ann@example.com"}, {"password", "secret-ann"}})
                  .value("ok", false));
  auto& account = desk().parts().account;
  const std::string signed_in_with = account.tokens()->id_token;
  {
    // Due for renewal: the session's token is a renewed one.
    const auto now = account.snapshot();
    auto tokens = *now.tokens;
    tokens.expires_at_ms = auth::now_ms() + 60 * 1000;
    ASSERT_TRUE(account.renew(now.generation, tokens));
  }
  Script quiet;
  quiet.wait_for_stop().send(responses::event(pb::EVENT_TYPE_LLM_COMPLETE));
  desk().gateway.push_script(quiet);
  begin();
  std::size_t index = 0;
  ASSERT_NO_FATAL_FAILURE(dictate(started_streaming, index));
  const std::string renewed = account.tokens()->id_token;
  EXPECT_NE(renewed, signed_in_with);
  EXPECT_EQ(desk().gateway.call(index).metadata_value("authorization"), renewed);
  EXPECT_EQ(identity.requests_to(FakeIdentity::kToken).size(), 1u);

  ASSERT_TRUE(command("auth_sign_out", json::Ordered::object()).value("ok", false));
  desk().gateway.push_script(quiet);
  begin();
  ASSERT_NO_FATAL_FAILURE(dictate(started_streaming, index));
  EXPECT_FALSE(desk().gateway.call(index).metadata_value("authorization"));
}

// The popup with the real windows: a fresh engine, so no place is saved yet.
TEST_F(SessionOnDesktop, ThePopupOpensOnItsMonitorAndKeepsAPlaceOnlyWhileItIsOnOne) {
  auto popups = session::SessionEngine::create(runtime::Runtime::global().executor(),
                                               app::session_ports(shell(), desk().parts()));
  const auto placed_at = [&](shell::Point where, shell::Size size) {
    return pump_until(
        [&] {
          return shell().is_visible("response-popup") == true &&
                 shell().outer_position("response-popup") == where &&
                 shell().inner_size("response-popup") == size;
        },
        10s);
  };
  const auto where_now = [&] {
    const auto p = shell().outer_position("response-popup");
    const auto s = shell().inner_size("response-popup");
    return ::testing::PrintToString(p ? std::pair{p->x, p->y} : std::pair{-1, -1}) + " " +
           ::testing::PrintToString(s ? std::pair{s->width, s->height} : std::pair{-1, -1});
  };
  const auto close_through_the_page = [&] {
    run_pumped(popups->close_response_popup());
    ASSERT_TRUE(pump_until([&] { return !shell().has_window("response-popup"); }, 10s));
  };

  // Top right of the monitor (640, 200, 1280 x 800), its origin included.
  run_pumped(popups->show_response_popup(session::SessionKind::Agent));
  ASSERT_TRUE(placed_at({640 + 1280 - 420 - 16, 200 + 40}, {420, 360})) << where_now();
  // One title bar: the page's own, none of the window manager's above it.
  const auto decorated = [] {
    GtkWindow* popup = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l != nullptr; l = l->next) {
      const gchar* role = gtk_window_get_role(GTK_WINDOW(l->data));
      if (role != nullptr && std::string_view(role) == "response-popup") {
        popup = GTK_WINDOW(l->data);
      }
    }
    g_list_free(windows);
    return popup == nullptr ? std::optional<bool>() : gtk_window_get_decorated(popup) != FALSE;
  };
  EXPECT_EQ(decorated(), false);
  EXPECT_TRUE(desk().logged("Response popup created (default top-right)"));

  // A new popup waits until the old one is gone instead of failing.
  run_pumped(popups->show_response_popup(session::SessionKind::Dictation));
  ASSERT_TRUE(pump_until([&] { return shell().is_visible("response-popup") == true; }));
  ASSERT_TRUE(wait_for_page(shell(), "response-popup"));
  EXPECT_EQ(run_js(shell(), "response-popup", "return location.search"), R"("?mode=dictation")");
  EXPECT_FALSE(desk().logged_prefix("Failed to create response popup"));

  // Moved and resized by the user, then closed from its page: the next
  // popup, of any kind, comes back there.
  shell().set_size("response-popup", {500, 300});
  shell().set_position("response-popup", {700, 300});
  ASSERT_TRUE(placed_at({700, 300}, {500, 300})) << where_now();
  ASSERT_NO_FATAL_FAILURE(close_through_the_page());
  run_pumped(popups->show_response_popup(session::SessionKind::Agent));
  ASSERT_TRUE(placed_at({700, 300}, {500, 300})) << where_now();
  EXPECT_TRUE(desk().logged("Response popup restored at (700, 300) size 500x300"));

  // Left where its monitor shows only a strip of it (40 px, under the 48
  // Quorl asks for): the next one opens at the default place. Openbox pulls
  // a window its program moves wholly off the monitor back until a tenth of
  // it shows, so the strip is wider than that tenth (30 px).
  shell().set_position("response-popup", {700, 960});
  ASSERT_TRUE(placed_at({700, 960}, {500, 300})) << where_now();
  ASSERT_NO_FATAL_FAILURE(close_through_the_page());
  run_pumped(popups->show_response_popup(session::SessionKind::Dictation));
  ASSERT_TRUE(placed_at({640 + 1280 - 500 - 16, 200 + 40}, {500, 300})) << where_now();
  EXPECT_TRUE(
      desk().logged("Saved response popup place is on no monitor, using the default place"));

  // In a Wayland session whose GTK runs on XWayland (GNOME, or a compositor
  // without layer-shell) the window manager's title bar would stand above
  // the page's own as well.
  ASSERT_NO_FATAL_FAILURE(close_through_the_page());
  {
    ScopedEnv session("XDG_SESSION_TYPE", "wayland");
    run_pumped(popups->show_response_popup(session::SessionKind::Agent));
    ASSERT_TRUE(pump_until([&] { return shell().is_visible("response-popup") == true; }));
    EXPECT_EQ(decorated(), false);
    ASSERT_NO_FATAL_FAILURE(close_through_the_page());
  }
}

}  // namespace
}  // namespace quorl::test

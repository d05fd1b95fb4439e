// The set-up step on the real shell in-process: the configured windows, the
// start-up bubble as the pages see it, the real command dispatcher from a
// page, and the tray, window and hand-over handlers.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>

#include "app/context.hpp"
#include "app/dispatcher.hpp"
#include "app/prereq.hpp"
#include "app/program_state.hpp"
#include "app/setup.hpp"
#include "app/updates.hpp"
#include "auth/state.hpp"
#include "command_call.hpp"
#include "core/proc.hpp"
#include "core/settings.hpp"
#include "fake_api/fake_api.hpp"
#include "program_parts.hpp"
#include "runtime/runtime.hpp"
#include "services/agents.hpp"
#include "shell/shell.hpp"
#include "shell_pump.hpp"
#include "test_support.hpp"

namespace quorl::app {
shell::AssetData setup_test_pages();  // generated from tests/app/pages
}

namespace {

using namespace quorl;
using namespace std::chrono_literals;
using quorl::test::pump_for;
using quorl::test::pump_until;
using quorl::test::wait_for_page;

std::atomic<bool> recording{false};
std::atomic<int> stops{0};
std::atomic<int> hotkey_starts{0};

app::Wiring test_wiring() {
  app::Wiring w;
  w.is_recording = [] { return recording.load(); };
  w.request_stop = [](shell::Shell&) { ++stops; };
  w.start_hotkeys = [](shell::Shell&) { ++hotkey_starts; };
  return w;
}

// The program's shell with its set-up step, over the test pages, without a
// tray; the parts must outlive it.
Result<std::unique_ptr<shell::Shell>> setup_shell(const std::filesystem::path& data,
                                                  test::OwnedParts& parts,
                                                  app::Wiring wiring = test_wiring()) {
  ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  // Software rendering would leave a shader cache behind in the harness's home.
  ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  auto context = app::build_app_context();
  context.assets = shell::AssetTable(app::setup_test_pages());
  shell::Builder builder;
  builder.operations("updater", app::Updates(app::update_settings(context)).operations());
  builder
      .setup([&parts, wiring](shell::Shell& s) { return app::setup_app(s, parts.state(), wiring); })
      .invoke_handler(app::command_handler(parts.parts()))
      .data_dir(data)
      .tray_library("libquorl-no-such-tray.so.9");
  return builder.build(std::move(context));
}

class SetupStep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = new test::TempDir();
    log_ = new test::LogCapture("info");
    parts_ = new test::OwnedParts();
    auto built = setup_shell(data_->path() / "data", *parts_);
    ASSERT_TRUE(built) << built.error();
    shell_ = built->release();
    started_ = std::chrono::steady_clock::now();
    ASSERT_TRUE(shell_->start());
    bubble_hidden_at_start_ = shell_->is_visible("bubble") == false;
  }
  static void TearDownTestSuite() {
    delete shell_;
    delete parts_;
    EXPECT_TRUE(test::wait_for_child_processes());
    delete log_;
    delete data_;
  }
  shell::Shell& shell() { return *shell_; }
  std::string js(const std::string& label, const std::string& body) {
    const std::string out = test::run_js(*shell_, label, body);
    if (!out.empty() && out.front() == '"') return json::Json::parse(out).get<std::string>();
    return out;
  }
  std::string settle(const std::string& label, const std::string& expression) {
    return js(label, "try { return JSON.stringify(['ok', await " + expression +
                         "]); } catch (e) { return JSON.stringify(['err', e]); }");
  }

  static inline test::OwnedParts* parts_ = nullptr;
  static inline shell::Shell* shell_ = nullptr;
  static inline test::TempDir* data_ = nullptr;
  static inline test::LogCapture* log_ = nullptr;
  static inline std::chrono::steady_clock::time_point started_;
  static inline bool bubble_hidden_at_start_ = false;
};

TEST_F(SetupStep, GreetsWithTheBubbleAfterTheWindowsExist) {
  EXPECT_TRUE(bubble_hidden_at_start_);
  EXPECT_TRUE(shell().has_window("main"));
  EXPECT_TRUE(shell().has_window("bubble"));
  EXPECT_EQ(shell().is_visible("main"), true);
  EXPECT_EQ(hotkey_starts.load(), 1);

  ASSERT_TRUE(pump_until([&] { return shell().is_visible("bubble") == true; }, 10s));
  const auto shown = std::chrono::steady_clock::now();
  EXPECT_GE(shown - started_, 250ms);
  ASSERT_TRUE(wait_for_page(shell(), "bubble"));
  ASSERT_TRUE(pump_until([&] { return shell().is_visible("bubble") == false; }, 15s))
      << js("bubble", "return JSON.stringify(window.__seen)");
  EXPECT_GE(std::chrono::steady_clock::now() - shown, 3500ms);
  const std::string states =
      "return JSON.stringify(window.__seen.filter(e => e[0] === 'state-changed'))";
  ASSERT_TRUE(pump_until(
      [&] {
        return js("bubble", states) == R"([["state-changed","ready"],["state-changed","idle"]])";
      },
      10s))
      << js("bubble", "return JSON.stringify(window.__seen)");

  ASSERT_TRUE(wait_for_page(shell(), "main"));
  ASSERT_TRUE(pump_until([&] { return js("main", "return window.__seen.length") == "3"; }, 10s));
  // The report may have been emitted before the dashboard's page had
  // loaded; it waited. It is checked beside the greeting, so it may come
  // before or after the greeting's words.
  EXPECT_EQ(js("main",
               "return JSON.stringify(window.__seen.filter(e => e[0] === 'prereq-status')"
               ".map(e => [e[0], e[1].platform, Object.keys(e[1]).length]))"),
            R"([["prereq-status","linux-x11",15]])");
  EXPECT_EQ(js("main", states), R"([["state-changed","ready"],["state-changed","idle"]])");
  ASSERT_TRUE(pump_until([&] { return shell().inner_size("main") == shell::Size{960, 680}; }));
}

// The tray comes once the dashboard has drawn its first frame, after the
// key listeners; without its library the program runs on without one.
TEST_F(SetupStep, RunsWithoutATrayWhenItCannotBeLoaded) {
  EXPECT_EQ(hotkey_starts.load(), 1);
  bool warned = false;
  bool created = false;
  ASSERT_TRUE(pump_until([&] {
    for (const auto& m : log_->messages()) {
      warned |= m.starts_with("System tray unavailable (");
      created |= m.starts_with("System tray icon created");
    }
    return warned;
  }));
  EXPECT_FALSE(created);
  EXPECT_FALSE(shell().has_tray());
  EXPECT_EQ(shell().exit_requested(), std::nullopt);
}

TEST_F(SetupStep, PagesReachTheCommandTable) {
  ASSERT_TRUE(wait_for_page(shell(), "main"));
  EXPECT_EQ(settle("main", "appShell.core.invoke('check_mic_access')"), R"(["ok",true])");
  EXPECT_EQ(settle("main", "appShell.core.invoke('get_location_status')"),
            R"(["ok","unavailable"])");
  EXPECT_EQ(settle("main", "appShell.core.invoke('set_sounds_enabled', {enabled: true})"),
            R"(["err","Command set_sounds_enabled not found"])");
  EXPECT_EQ(settle("main", "appShell.core.invoke('history_get_entries', {limit: -1})"),
            R"(["err","invalid args `limit` for command `history_get_entries`: invalid value: )"
            R"(integer `-1`, expected a non-negative integer or null"])");
  EXPECT_EQ(settle("main", "appShell.core.invoke('auth_get_user')"), R"(["ok",null])");
  EXPECT_EQ(settle("main", "appShell.core.invoke('open_url', {url: 'ftp://example.invalid/'})"),
            R"(["err","Failed to open URL: only http, https and mailto addresses can be opened"])");
  EXPECT_EQ(settle("main", "appShell.core.invoke('get_prereq_status').then(s => s.gateway_url)"),
            json::dump(json::Ordered::array({"ok", settings::gateway_url()})));
}

// The bubble and the response window show what the gateway sends; a script
// that slipped into them reaches only the few commands their pages call.
TEST_F(SetupStep, TheBubblesPageReachesOnlyItsOwnCommands) {
  ASSERT_TRUE(wait_for_page(shell(), "bubble"));
  struct Case {
    const char* command;
    const char* args;
    const char* answer;
  };
  for (const Case& k : std::initializer_list<Case>{
           {"auth_get_token", "{}", "Command auth_get_token is not allowed in window bubble"},
           {"auth_sign_out", "{}", "Command auth_sign_out is not allowed in window bubble"},
           {"open_url", "{url: 'https://example.invalid/'}",
            "Command open_url is not allowed in window bubble"},
           {"history_get_entries", "{}",
            "Command history_get_entries is not allowed in window bubble"},
           // Granted to no window at all: as unknown as a name outside the table.
           {"start_session", "{}", "Command start_session not found"},
       }) {
    EXPECT_EQ(settle("bubble", fmt::format("appShell.core.invoke('{}', {})", k.command, k.args)),
              json::dump(json::Ordered::array({"err", k.answer})))
        << k.command;
  }
  // What the bubble's page does call still answers.
  const std::string available =
      settle("bubble", "appShell.core.invoke('microphone_settings_available')");
  EXPECT_TRUE(available == R"(["ok",true])" || available == R"(["ok",false])") << available;
}

TEST_F(SetupStep, ClosingTheDashboardHidesIt) {
  shell().close("main");
  ASSERT_TRUE(pump_until([&] { return shell().is_visible("main") == false; }));
  EXPECT_TRUE(shell().has_window("main"));
  app::on_tray_menu_event(shell(), test_wiring(), "show_dashboard");
  ASSERT_TRUE(pump_until([&] { return shell().is_visible("main") == true; }));
}

TEST_F(SetupStep, TheToggleEventHidesAndShowsTheDashboard) {
  ASSERT_EQ(shell().is_visible("main"), true);
  EXPECT_EQ(settle("bubble", "appShell.event.emit('toggle-dashboard', {anything: 1})"),
            R"(["ok",null])");
  ASSERT_TRUE(pump_until([&] { return shell().is_visible("main") == false; }));
  EXPECT_EQ(settle("bubble", "appShell.event.emit('toggle-dashboard')"), R"(["ok",null])");
  ASSERT_TRUE(pump_until([&] { return shell().is_visible("main") == true; }));
}

TEST_F(SetupStep, TheTrayStopsARecordingOrShowsTheDashboard) {
  using E = shell::TrayEvent;
  const auto wiring = test_wiring();
  stops = 0;
  shell().hide("main");
  ASSERT_TRUE(pump_until([&] { return shell().is_visible("main") == false; }));

  recording = true;
  app::on_tray_icon_event(shell(), wiring,
                          {E::Kind::Click, E::Button::Left, E::ButtonState::Released});
  EXPECT_EQ(stops.load(), 1);
  for (const E ignored : {E{E::Kind::Click, E::Button::Right, E::ButtonState::Released},
                          E{E::Kind::DoubleClick, E::Button::Left, E::ButtonState::Released},
                          E{E::Kind::Click, E::Button::Left, E::ButtonState::Pressed},
                          E{E::Kind::Enter, E::Button::Left, E::ButtonState::Released}}) {
    app::on_tray_icon_event(shell(), wiring, ignored);
  }
  EXPECT_EQ(stops.load(), 1);
  app::on_tray_menu_event(shell(), wiring, "stop_recording");
  EXPECT_EQ(stops.load(), 2);
  app::on_tray_menu_event(shell(), wiring, "no_such_item");
  pump_for(100ms);
  EXPECT_EQ(shell().is_visible("main"), false);

  recording = false;
  app::on_tray_menu_event(shell(), wiring, "stop_recording");
  EXPECT_EQ(stops.load(), 2);
  app::on_tray_icon_event(shell(), wiring,
                          {E::Kind::Click, E::Button::Left, E::ButtonState::Released});
  ASSERT_TRUE(pump_until([&] { return shell().is_visible("main") == true; }));
  EXPECT_EQ(app::tray_menu_items().size(), 3u);
}

TEST_F(SetupStep, ASecondLaunchShowsTheDashboard) {
  shell().hide("main");
  ASSERT_TRUE(pump_until([&] { return shell().is_visible("main") == false; }));
  app::on_second_instance(shell(), {});
  ASSERT_TRUE(pump_until([&] { return shell().is_visible("main") == true; }));
  EXPECT_TRUE(log_->contains("Second instance detected — focusing existing window"));
}

TEST_F(SetupStep, QuitEndsWithCodeZero) {
  EXPECT_EQ(shell().exit_requested(), std::nullopt);
  recording = true;  // even while a session runs
  app::on_tray_menu_event(shell(), test_wiring(), "quit");
  recording = false;
  EXPECT_EQ(shell().exit_requested(), 0);
}

// The creator stream runs on a thread of its own; its events reach every
// window through the shell's one event queue, in order.
TEST_F(SetupStep, CreatorStreamEventsReachEveryWindow) {
  test::FakeApi api;
  test::ScopedEnv gateway("QUORL_GATEWAY_URL", api.url() + "/");
  auto stream = api.stream("c1");
  ASSERT_TRUE(wait_for_page(shell(), "main"));
  ASSERT_TRUE(wait_for_page(shell(), "bubble"));
  EXPECT_EQ(settle("main", "appShell.core.invoke('creator_stream', {gatewayUrl: '" + api.url() +
                               "/', token: 't', sessionId: 'c1'})"),
            R"(["ok",null])");
  ASSERT_TRUE(stream->wait_connected());
  stream->send("data: {\"n\":1}\n\ndata: {\"n\":2}\n\n");
  stream->finish();
  const std::string creator =
      "return JSON.stringify(window.__seen.filter(e => e[0].startsWith('creator-')))";
  const std::string expected =
      R"([["creator-event","{\"n\":1}"],["creator-event","{\"n\":2}"],["creator-done",null]])";
  for (const char* label : {"main", "bubble"}) {
    EXPECT_TRUE(pump_until([&] { return js(label, creator) == expected; }, 10s))
        << label << ": " << js(label, creator);
  }
  parts_->state().creator_streams.stop();
}

// A synchronous command through the real dispatcher: its envelope, once the
// GTK thread or the blocking pool has answered.
std::string call_sync(const app::Context& context, const std::string& name, json::Ordered payload) {
  return test::call_command(name, std::move(payload), context);
}

// The data commands through the dispatcher against the shell's data directory.
TEST_F(SetupStep, DataCommandsWorkAgainstTheDataDirectory) {
  const auto data = shell().data_dir();
  const app::Context c{nullptr, data, {}, &parts_->state()};
  const auto ok = [](const char* v) { return std::string(R"({"ok":true,"value":)") + v + "}"; };
  const auto value = [](const std::string& answer) {
    auto j = json::parse_strict(answer);
    return j && (*j)["ok"].get<bool>() ? (*j)["value"] : json::Json("<rejected: " + answer + ">");
  };

  // Dictionary: add, update in place, list, delete.
  const auto added =
      value(call_sync(c, "save_dictionary_entry", json::Ordered::parse(R"({"word":"Quorl"})")));
  ASSERT_TRUE(added.is_object()) << added;
  const std::string id = added["id"].get<std::string>();
  value(call_sync(
      c, "save_dictionary_entry",
      json::Ordered::parse((R"({"id":")" + id + R"(","word":"Quorl Desktop"})").c_str())));
  auto words = value(call_sync(c, "load_dictionary", json::Ordered::parse("{}")));
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(words[0]["word"], "Quorl Desktop");
  EXPECT_EQ(call_sync(c, "delete_dictionary_entry",
                      json::Ordered::parse((R"({"id":")" + id + R"("})").c_str())),
            ok("null"));
  EXPECT_EQ(call_sync(c, "load_dictionary", json::Ordered::parse("{}")), ok("[]"));
  EXPECT_TRUE(std::filesystem::exists(data / "dictionary.json"));

  // Snippets.
  const auto snippet = value(call_sync(
      c, "save_snippet_entry", json::Ordered::parse(R"({"title":"sig","content":"Best, Ann"})")));
  ASSERT_TRUE(snippet.is_object()) << snippet;
  EXPECT_EQ(value(call_sync(c, "load_snippets", json::Ordered::parse("{}"))).size(), 1u);
  EXPECT_EQ(call_sync(c, "delete_snippet_entry",
                      json::Ordered::parse(
                          (R"({"id":")" + snippet["id"].get<std::string>() + R"("})").c_str())),
            ok("null"));
  EXPECT_NE(
      call_sync(c, "save_snippet_entry", json::Ordered::parse(R"({"title":"x"})")).find("content"),
      std::string::npos);  // the missing key is named

  // History: an empty list, a delete of nothing, a clear.
  EXPECT_EQ(call_sync(c, "history_get_entries", json::Ordered::parse(R"({"limit":5})")), ok("[]"));
  EXPECT_EQ(call_sync(c, "history_clear_all", json::Ordered::parse("{}")), ok("null"));
  EXPECT_TRUE(
      call_sync(c, "history_get_entries", json::Ordered::parse(R"({"limit":-1})")).find("limit") !=
      std::string::npos);

  // Hotkeys: defaults, a valid change, a refused one that leaves the keys.
  EXPECT_EQ(call_sync(c, "get_hotkey_config", json::Ordered::parse("{}")),
            ok(R"({"dictation_key":"ControlRight","wand_key":"AltRight","agent_key":"CapsLock"})"));
  EXPECT_EQ(
      call_sync(c, "update_hotkey_config",
                json::Ordered::parse(
                    R"({"dictationKey":"ShiftRight","wandKey":"AltRight","agentKey":"CapsLock"})")),
      ok("null"));
  const std::string refused =
      call_sync(c, "update_hotkey_config",
                json::Ordered::parse(
                    R"({"dictationKey":"AltRight","wandKey":"AltRight","agentKey":"CapsLock"})"));
  EXPECT_EQ(refused.find(R"("ok":false)"), 1u) << refused;
  EXPECT_EQ(call_sync(c, "get_hotkey_config", json::Ordered::parse("{}")),
            ok(R"({"dictation_key":"ShiftRight","wand_key":"AltRight","agent_key":"CapsLock"})"));
}

}  // namespace

namespace {

// The prerequisites check runs outside programs, each for up to its time
// limit: one that hangs holds back neither the dashboard's first frame (the
// tray's attempt follows it) nor the greeting, and the report reaches the
// dashboard once the program ends.
TEST(SlowDesktop, AHungProgramOfTheCheckHoldsBackNoWindow) {
  test::ScopedEnv session("XDG_SESSION_TYPE", "wayland");
  test::TempDir data;
  test::TempDir gate_dir;
  const auto gate = gate_dir.path() / "open";
  const auto open_gate = [&gate] { std::ofstream(gate.string()) << "open"; };
  // However the test ends, the fake does not outlive it by its time limit.
  struct Opener {
    std::function<void()> open;
    ~Opener() { open(); }
  } opener{open_gate};
  test::FakePrograms fakes;
  // The check's first program waits for the test's gate (its time limit is
  // far longer than the test waits for any window).
  fakes.add("which", "while [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done\n[ -x '" +
                         fakes.dir().string() + "'/\"$1\" ]");
  fakes.add_simple("groups", "input\n");
  fakes.isolate();
  test::LogCapture log("info");
  test::OwnedParts parts;
  app::Wiring wiring = test_wiring();
  wiring.prereq_program_limit = 120s;
  auto built = setup_shell(data.path() / "data", parts, wiring);
  ASSERT_TRUE(built) << built.error();
  shell::Shell& s = **built;
  ASSERT_TRUE(s.start());
  EXPECT_EQ(s.is_visible("main"), true);
  const auto tray_tried = [&] {
    for (const auto& m : log.messages()) {
      if (m.starts_with("System tray unavailable (")) return true;
    }
    return false;
  };
  ASSERT_TRUE(pump_until(tray_tried, 20s));
  ASSERT_TRUE(pump_until([&] { return s.is_visible("bubble") == true; }, 20s));
  ASSERT_TRUE(wait_for_page(s, "main"));
  // All of it while the check was still held in its first program.
  EXPECT_FALSE(std::filesystem::exists(gate));
  EXPECT_EQ(parts.state().prereq.get(), std::nullopt);
  EXPECT_EQ(
      test::run_js(s, "main", "return window.__seen.filter(e => e[0] === 'prereq-status').length"),
      "0");
  // The dashboard's sections have the gateway's address meanwhile.
  EXPECT_EQ(test::run_js(s, "main",
                         "return (await appShell.core.invoke('get_prereq_status')).gateway_url"),
            json::dump(json::Ordered(settings::gateway_url())));

  open_gate();
  const auto reports = [&] {
    return test::run_js(s, "main",
                        "return window.__seen.filter(e => e[0] === 'prereq-status')"
                        ".map(e => [e[1].platform, e[1].input_group])");
  };
  ASSERT_TRUE(pump_until([&] { return reports() == R"([["linux-wayland",true]])"; }, 30s))
      << reports();
  const auto kept = parts.state().prereq.get();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->platform, "linux-wayland");
  EXPECT_FALSE(kept->wl_clipboard);
  EXPECT_EQ(fakes.calls("groups"), std::vector<std::string>{""});
}

// The built-in pages on the real context in WebKitGTK: each loads with
// appShell and follows its events.
TEST(BuiltInPages, LoadAndFollowTheirEvents) {
  shell::Builder builder;
  test::TempDir data;
  builder
      .invoke_handler([](shell::Shell& app, shell::Call& call) {
        return app::dispatch_command(app, nullptr, call);
      })
      .data_dir(data.path());
  auto built = builder.build(app::build_app_context());
  ASSERT_TRUE(built) << built.error();
  auto& s = **built;
  ASSERT_TRUE(s.start());
  shell::WindowSpec popup;
  popup.label = "response-popup";
  popup.page = "response.html?mode=agent";
  popup.title = "Quorl Response";
  ASSERT_TRUE(s.create_window(popup));
  for (const char* label : {"main", "bubble", "response-popup"}) {
    ASSERT_TRUE(wait_for_page(s, label)) << label;
  }
  EXPECT_NE(test::run_js(s, "main", "return typeof appShell"), "\"undefined\"");
  s.emit("state-changed", "listening");
  s.emit("agent-result", "The answer.");
  EXPECT_TRUE(pump_until([&] {
    return test::run_js(s, "bubble", "return document.getElementById('status-text').textContent") ==
           "\"Listening\"";
  }));
  EXPECT_TRUE(pump_until([&] {
    return test::run_js(s, "response-popup",
                        "return document.getElementById('response-text').textContent") ==
           "\"The answer.\"";
  }));
}

// The desktop's keys of the dashboard, pressed on the X server as a user
// does: Ctrl+W closes the window (hidden, as its close button does) and
// Ctrl+Q ends the program as the tray's Quit does.
TEST(DashboardKeys, CtrlWClosesTheDashboardAndCtrlQQuits) {
  test::TempDir data;
  test::OwnedParts parts;
  auto built = setup_shell(data.path() / "data", parts);
  ASSERT_TRUE(built) << built.error();
  shell::Shell& s = **built;
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(wait_for_page(s, "main"));
  const auto press = [&](const char* chord) {
    app::show_main_window(s);
    // The window shown again, its page back and the keyboard's focus on it.
    ASSERT_TRUE(wait_for_page(s, "main")) << chord;
    ASSERT_TRUE(pump_until([&] { return s.is_focused("main") == true; })) << chord;
    proc::Options options;
    options.timeout = std::chrono::seconds(20);
    auto pressed = proc::run({"xdotool", "key", "--clearmodifiers", chord}, options);
    ASSERT_TRUE(pressed && pressed->success()) << chord;
  };
  press("ctrl+w");
  ASSERT_TRUE(pump_until([&] { return s.is_visible("main") == false; }));
  EXPECT_TRUE(s.has_window("main"));
  EXPECT_EQ(s.exit_requested(), std::nullopt);
  press("ctrl+q");
  ASSERT_TRUE(pump_until([&] { return s.exit_requested().has_value(); }));
  EXPECT_EQ(s.exit_requested(), 0);
}

}  // namespace

// The command table and the dispatcher: names and run kinds, the strict
// argument reader, and the answers of the bodies wired so far.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "app/dispatcher.hpp"
#include "app/prereq.hpp"
#include "app/program_state.hpp"
#include "auth/state.hpp"
#include "command_call.hpp"
#include "core/settings.hpp"
#include "runtime/runtime.hpp"
#include "session/screen_context.hpp"
#include "test_support.hpp"

namespace {

using namespace quorl;
using app::Context;
using app::dispatch;

using test::Outcome;

json::Ordered obj(const char* text) {
  return json::Ordered::parse(text);
}

// A call defaults to an empty JSON object as payload and a Context with no state set.
// test::call_command returns the answer envelope as text.
std::string call(const std::string& name, shell::Payload payload = json::Ordered::object(),
                 Context context = {}) {
  return test::call_command(name, std::move(payload), std::move(context));
}

std::string ok(const char* value) {
  return test::ok_envelope(value);
}
std::string err(const std::string& text) {
  return test::error_envelope(text);
}

// The table is sorted and its names are found again; which names it holds
// is checked against the pages' calls (page_commands_test.cpp).
TEST(CommandTable, IsSortedWithNamesTheDispatcherFinds) {
  // Names must rise strictly, be 8 to 30 characters long, and use only lower-case letters and '_'.
  // The first comparison is against an empty view, which any name exceeds. find_command must
  // return the table's own element, compared by address. A command is sync exactly when its run
  // kind is not Async, and only the body matching that kind needs to be set.
  const auto table = app::command_table();
  ASSERT_FALSE(table.empty());
  std::string_view previous;
  for (const auto& c : table) {
    EXPECT_LT(previous, c.name);
    previous = c.name;
    EXPECT_GE(c.name.size(), 8u) << c.name;
    EXPECT_LE(c.name.size(), 30u) << c.name;
    EXPECT_EQ(c.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos);
    EXPECT_EQ(app::find_command(c.name), &c);
    EXPECT_EQ(c.sync(), c.run != app::Run::Async) << c.name;
    EXPECT_EQ(c.sync() ? bool(c.sync_body) : bool(c.async_body), true) << c.name;
  }
}

// A build without its settings says what it lacks; one with them, nothing.
TEST(Dispatcher, TellsWhatTheBuildLacks) {
  struct Case {
    const char* name;
    auth::IdentitySettings identity;
    const char* gateway;
    std::vector<std::string> missing;
  };
  const std::string key =
      "a key for Quorl's sign-in service (FIREBASE_API_KEY), so signing in "
      "cannot work";
  const std::string client = "a Google client (GOOGLE_CLIENT_ID), so Google sign-in cannot work";
  const std::string address =
      "the address of Quorl's service (QUORL_GATEWAY_URL), so dictation cannot reach it";
  // The default build has empty identity settings and a gateway on a .invalid host, and all three
  // items are reported missing. In "no Google client" only the first identity field is set, yet
  // only the client is reported, so an empty third field adds no message. A gateway with no scheme
  // is reported as missing.
  const std::vector<Case> cases{
      {"a default build", {}, "https://gateway.quorl.invalid/", {key, client, address}},
      {"all set", {"k", "c", "s"}, "https://gw.example/", {}},
      {"no Google client", {"k", "", ""}, "https://gw.example/", {client}},
      {"a gateway that is no address", {"k", "c", "s"}, "gw", {address}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The gateway variable keeps its value only while this case runs, so each case sees its own
    // address.
    test::ScopedEnv gateway("QUORL_GATEWAY_URL", c.gateway);
    auth::AuthState account(c.identity);
    Context context;
    context.account = &account;
    json::Ordered missing = json::Ordered::array();
    for (const auto& m : c.missing) missing.push_back(m);
    // The expected answer is {"missing": [...]}, with the messages in the order of the case's
    // list.
    EXPECT_EQ(call("get_build_setup", obj("{}"), context),
              ok(json::dump(json::Ordered{{"missing", missing}}).c_str()));
  }
}

TEST(CommandTable, NeedsWhatTheBodiesTake) {
  // Each command's needs is a bit mask of the state its body takes, combined with |; kNone marks a
  // body that takes none.
  const std::map<std::string, unsigned> needs = {
      {"auth_sign_in_google", app::kAccount | app::kProgram | app::kEvents},
      {"get_build_setup", app::kAccount},
      {"auth_send_password_reset", app::kAccount},
      {"auth_get_user", app::kAccount},
      {"fetch_user_stats", app::kAccount | app::kProgram},
      {"creator_stream", app::kEvents | app::kProgram},
      {"get_prereq_status", app::kProgram},
      {"get_hotkey_config", app::kProgram},
      {"set_wand_screenshot_enabled", app::kProgram},
      {"history_get_entries", app::kNone},
      {"open_url", app::kNone},
      {"start_session", app::kNone},
      {"update_language_settings", app::kNone},
      {"composio_connect", app::kProgram},
  };
  for (const auto& [name, flags] : needs) {
    EXPECT_EQ(app::find_command(name)->needs, flags) << name;
  }
  EXPECT_EQ(call("auth_get_user"),
            err("Command auth_get_user needs the account state, which is not registered"));
  // The session commands answer without an engine, which the set-up step makes.
  EXPECT_EQ(call("start_session"), err("Voice sessions are not ready yet"));
  EXPECT_EQ(call("get_final_text"), err("Voice sessions are not ready yet"));
}

TEST(Dispatcher, RejectsNamesNotInTheTableWithoutAnswering) {
  // Each of these differs from a table name by letter case, a trailing space or newline, a suffix,
  // a prefix, or is empty. The dispatcher answers "(unknown)" instead of an error envelope.
  for (const char* name :
       {"set_sounds_enabled", "Set_autostart_enabled", "Check_mic_access", "check_mic_access ",
        "check", "", "open_screen_recording_settings_x", "history_get_entries\n"}) {
    EXPECT_EQ(call(name, obj(R"({"enabled":true})")), "(unknown)") << name;
  }
}

TEST(Dispatcher, ReadsArgumentsStrictlyAndNamesTheKeyAndTheCommand) {
  struct Case {
    const char* command;
    shell::Payload payload;
    std::string error;
  };
  const std::string bytes_cause = "the call carried raw bytes, expected a JSON object";
  const Case cases[] = {
      {"history_get_entries", obj(R"({"limit":-1})"),
       "invalid args `limit` for command `history_get_entries`: invalid value: integer `-1`, "
       "expected a non-negative integer or null"},
      {"history_get_entries", obj(R"({"limit":50.5})"),
       "invalid args `limit` for command `history_get_entries`: invalid type: floating point "
       "`50.5`, expected a non-negative integer or null"},
      {"history_get_entries", obj(R"({"offset":"3"})"),
       "invalid args `offset` for command `history_get_entries`: invalid type: string \"3\", "
       "expected a non-negative integer or null"},
      // The first bad argument in reading order decides.
      {"history_get_entries", obj(R"({"mode":7,"limit":-1})"),
       "invalid args `mode` for command `history_get_entries`: invalid type: integer `7`, expected "
       "a string or null"},
      {"save_dictionary_entry", obj(R"({"id":5,"word":"x"})"),
       "invalid args `id` for command `save_dictionary_entry`: invalid type: integer `5`, expected "
       "a string or null"},
      {"save_dictionary_entry", obj(R"({"id":null})"),
       "invalid args `word` for command `save_dictionary_entry`: missing required key word"},
      {"set_wand_screenshot_enabled", obj(R"({"enabled":"true"})"),
       "invalid args `enabled` for command `set_wand_screenshot_enabled`: invalid type: string "
       "\"true\", expected a boolean"},
      {"set_wand_screenshot_enabled", obj(R"({"enabled":null})"),
       "invalid args `enabled` for command `set_wand_screenshot_enabled`: invalid type: null, "
       "expected a boolean"},
      {"set_wand_screenshot_enabled", obj("{}"),
       "invalid args `enabled` for command `set_wand_screenshot_enabled`: missing required key "
       "enabled"},
      {"update_language_settings", obj(R"({"mode":"typing","inputLang":"en-US"})"),
       "invalid args `outputLang` for command `update_language_settings`: missing required key "
       "outputLang"},
      {"composio_connect", obj(R"({"gatewayUrl":"u","token":"t"})"),
       "invalid args `app` for command `composio_connect`: missing required key app"},
      {"open_url", obj(R"({"url":["x"]})"),
       "invalid args `url` for command `open_url`: invalid type: an array, expected a string"},
      {"open_url", shell::Bytes{"\x01\x02"},
       "invalid args `url` for command `open_url`: " + bytes_cause},
      {"open_url", obj(R"(["https://x"])"),
       "invalid args `url` for command `open_url`: invalid type: an array, expected a JSON object"},
      {"auth_sign_in_email", obj(R"({"email":"a@b"})"),
       "invalid args `password` for command `auth_sign_in_email`: missing required key password"},
      {"agent_api_call",
       obj(R"({"gatewayUrl":"u","token":"t","method":"GET","path":"/api/x","body":3})"),
       "invalid args `body` for command `agent_api_call`: invalid type: integer `3`, expected a "
       "string or null"},
  };
  for (const auto& c : cases) {
    const auto* command = app::find_command(c.command);
    ASSERT_NE(command, nullptr) << c.command;
    // read_args fails with the same text the dispatcher would send, so the reader can be checked
    // without dispatching.
    const auto args = app::read_args(*command, c.payload);
    ASSERT_FALSE(args) << c.command;
    EXPECT_EQ(args.error(), c.error) << c.command;
  }
  // Through the dispatcher the same text rejects the call, before any body.
  EXPECT_EQ(call("open_url", obj(R"({"url":7})")),
            err("invalid args `url` for command `open_url`: invalid type: integer `7`, expected a "
                "string"));
}

TEST(Dispatcher, AcceptsOptionalArgumentsAbsentNullOrInRange) {
  const auto& history = *app::find_command("history_get_entries");
  struct Case {
    const char* payload;
    std::optional<std::string> mode;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
  };
  // Absent and null keys both read as empty. The largest 64-bit value, 18446744073709551615, is
  // accepted as an offset. Keys the command does not take, such as "unknown", are ignored.
  const Case cases[] = {
      {"{}", std::nullopt, std::nullopt, std::nullopt},
      {R"({"limit":null,"offset":null,"mode":null})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"limit":0,"offset":18446744073709551615,"mode":"dictation"})", "dictation", 0,
       18446744073709551615ull},
      {R"({"limit":50,"unknown":[1,2]})", std::nullopt, 50, std::nullopt},
  };
  using Values = std::vector<json::Value>;
  for (const auto& c : cases) {
    const auto args = app::read_args(history, obj(c.payload));
    ASSERT_TRUE(args) << c.payload << ": " << args.error();
    // In the order of the row's keys, which is the order its body takes them in.
    EXPECT_EQ(args->values(), (Values{c.mode, c.limit, c.offset})) << c.payload;
  }
  const auto language =
      app::read_args(*app::find_command("update_language_settings"),
                     obj(R"({"mode":"typing","inputLang":"en-US","outputLang":""})"));
  ASSERT_TRUE(language);
  // An empty outputLang is read as an empty string, not as absent. The fourth argument is absent
  // from the payload and reads as an empty optional.
  EXPECT_EQ(language->values(), (Values{std::string("typing"), std::string("en-US"), std::string(),
                                        std::optional<std::string>()}));
  const auto entry = app::read_args(*app::find_command("save_dictionary_entry"),
                                    obj(R"({"id":null,"word":"Quorl"})"));
  ASSERT_TRUE(entry);
  // at<T>(i) returns the i-th argument as type T, in the row's key order.
  EXPECT_EQ(entry->at<std::optional<std::string>>(0), std::nullopt);
  EXPECT_EQ(entry->at<std::string>(1), "Quorl");
}

TEST(Dispatcher, ACallWithoutWhatItsBodyTakesIsRejected) {
  // The state check happens after the arguments are read, so a valid payload still fails on the
  // missing account or event sink.
  EXPECT_EQ(call("auth_sign_out", obj("{}")),
            err("Command auth_sign_out needs the account state, which is not registered"));
  EXPECT_EQ(call("creator_stream", obj(R"({"gatewayUrl":"u","token":"t","sessionId":"s"})")),
            err("Command creator_stream needs somewhere to send its events, which is missing"));
}

TEST(Dispatcher, CommandsWithoutPayloadKeysNeverLookAtThePayload) {
  app::ProgramState program{runtime::Runtime::global().executor()};
  Context context;
  context.program = &program;
  // No report checked yet: what is known without one.
  const std::string pending =
      ok(json::dump(json::Ordered{{"gateway_url", settings::gateway_url()}}).c_str());
  // get_prereq_status and recheck_prereq_status take no payload keys, so raw bytes or unexpected
  // keys still get the same pending answer. check_mic_access likewise accepts an array.
  EXPECT_EQ(call("get_prereq_status", shell::Bytes{"raw"}, context), pending);
  EXPECT_EQ(call("recheck_prereq_status", obj(R"({"x":1})"), context), pending);
  EXPECT_EQ(call("check_mic_access", obj("[]")), ok("true"));
}

TEST(Dispatcher, AnswersThePlatformStubs) {
  test::LogCapture log("info");
  // A desktop without sound settings that Quorl knows.
  test::FakePrograms fakes;
  fakes.isolate({});
  fakes.add_which();
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"check_mic_access", ok("true")},
      {"request_mic_access", ok("true")},
      {"open_mic_settings", ok("null")},
      {"open_microphone_settings", err("Not supported on this platform")},
      {"microphone_settings_available", ok("false")},
      {"open_accessibility_settings", err("Not supported on this platform")},
      {"open_screen_recording_settings", err("Not supported on this platform")},
      {"open_location_settings", err("Not supported on this platform")},
      {"get_location", err("Location services not available on this platform")},
      {"get_location_status", ok(R"("unavailable")")},
      {"request_location_permission", err("Location services not available on this platform")},
      {"is_hotkey_active", ok("false")},
      {"check_imessage_local", ok("false")},  // async, on the runtime
  };
  // Among these calls only check_mic_access writes an info log line, which the check after the
  // loop requires.
  for (const auto& [name, expected] : answers) EXPECT_EQ(call(name), expected) << name;
  EXPECT_EQ(
      log.messages(),
      std::vector<std::string>{
          "check_mic_access: nothing to ask on Linux; a session reports a missing microphone"});
}

TEST(Dispatcher, StoresTheScreenshotChoiceAndLogsIt) {
  test::LogCapture log("info");
  app::ProgramState program{runtime::Runtime::global().executor()};
  Context context;
  context.program = &program;
  // Each call stores the choice on program.screen_context and logs it, so two calls give two log
  // lines in call order.
  EXPECT_EQ(call("set_wand_screenshot_enabled", obj(R"({"enabled":false})"), context), ok("null"));
  EXPECT_FALSE(program.screen_context->enabled());
  EXPECT_EQ(call("set_wand_screenshot_enabled", obj(R"({"enabled":true})"), context), ok("null"));
  EXPECT_TRUE(program.screen_context->enabled());
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Wand screenshot enabled: false",
                                                      "Wand screenshot enabled: true"}));
}

TEST(Dispatcher, OpensUrlsOffTheCallingThread) {
  test::FakePrograms fakes;
  // The fake xdg-open appends its first argument to a file named "opened" in its own directory,
  // which shows the address was passed unchanged.
  fakes.add("xdg-open", "echo \"$1\" >> \"$(dirname \"$0\")/opened\"; exit 0");
  EXPECT_EQ(call("open_url", obj(R"({"url":"https://example.invalid/a"})")), ok("null"));
  EXPECT_EQ(test::read_file(fakes.dir() / "opened"), "https://example.invalid/a\n");
  // Redefining the fake to write to stderr and exit with status 4 checks that the error carries
  // both the exit status and the program's message.
  fakes.add("xdg-open", "echo 'no browser here' >&2; exit 4");
  const std::string failed = call("open_url", obj(R"({"url":"https://example.invalid/b"})"));
  EXPECT_EQ(failed, err("Failed to open URL: xdg-open exited with status 4: no browser here"));
  // For a file address only the start of the envelope is checked: the call must fail, and the rest
  // of the error text is left open.
  EXPECT_EQ(call("open_url", obj(R"({"url":"file:///etc/passwd"})"))
                .find(R"({"ok":false,"error":"Failed to open URL: )"),
            0u);
}

TEST(Dispatcher, StartOnLoginWritesTheAutostartEntryOffTheCallingThread) {
  test::TempDir config;
  // Pointing XDG_CONFIG_HOME at a temporary directory keeps the autostart entry out of the user's
  // real configuration.
  test::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  const auto entry = config.path() / "autostart" / "com.quorl.mac.desktop";
  // Asking writes nothing; the answer follows the entry.
  EXPECT_EQ(call("get_autostart_enabled", obj("{}")), ok("false"));
  EXPECT_FALSE(std::filesystem::exists(config.path() / "autostart"));
  EXPECT_EQ(call("set_autostart_enabled", obj(R"({"enabled":true})")), ok("true"));
  EXPECT_NE(test::read_file(entry).find("\nExec=\""), std::string::npos);
  EXPECT_EQ(call("get_autostart_enabled", obj("{}")), ok("true"));
  // Turning the option off answers false and deletes the entry, and the next read follows the
  // file's absence.
  EXPECT_EQ(call("set_autostart_enabled", obj(R"({"enabled":false})")), ok("false"));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(call("get_autostart_enabled", obj("{}")), ok("false"));
  // The boolean argument is read strictly here too: the string "yes" is rejected by the reader.
  EXPECT_EQ(call("set_autostart_enabled", obj(R"({"enabled":"yes"})")),
            err("invalid args `enabled` for command `set_autostart_enabled`: invalid type: string "
                "\"yes\", expected a boolean"));
}

// The list commands read and rewrite whole files, which may be large: the
// blocking pool runs them, never the thread that dispatches (the GTK
// thread in the program), and their answers are those of the bodies.
TEST(Dispatcher, ListCommandsRunOffTheDispatchingThread) {
  test::TempDir data;
  const Context context{nullptr, data.path()};
  // The order matters because they share one data directory: the dictionary entry is saved before
  // it is loaded, paged and deleted, and the history is read before it is cleared.
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"save_dictionary_entry", R"({"word":"Quorl"})"},
      {"load_dictionary", "{}"},
      {"load_dictionary_page", R"({"query":"quo","offset":0,"limit":10})"},
      {"delete_dictionary_entry", R"({"id":"1"})"},
      {"save_snippet_entry", R"({"title":"sig","content":"Best"})"},
      {"load_snippets", "{}"},
      {"load_snippets_page", "{}"},
      {"delete_snippet_entry", R"({"id":"1"})"},
      {"history_get_entries", "{}"},
      {"history_delete_entry", R"({"id":"1"})"},
      {"history_clear_all", "{}"},
  };
  for (const auto& [name, payload] : commands) {
    EXPECT_EQ(app::find_command(name)->run, app::Run::Blocking) << name;
    // The outcome and thread id live in shared pointers because the responder runs on another
    // thread and may still hold them after this iteration.
    auto outcome = std::make_shared<Outcome>();
    auto answered_on = std::make_shared<std::thread::id>();
    shell::Call c;
    c.name = name;
    c.payload = obj(payload.c_str());
    // The responder records its thread and the envelope under the outcome's mutex before
    // notifying, so the read after wait, taken under the same lock, sees both.
    c.responder = shell::Responder(name, [outcome, answered_on](std::string e) {
      std::lock_guard lock(outcome->mutex);
      *answered_on = std::this_thread::get_id();
      outcome->envelope = std::move(e);
      outcome->cv.notify_all();
    });
    ASSERT_TRUE(dispatch(context, c)) << name;
    const std::string envelope = outcome->wait();
    // rfind with position 0 checks only that the envelope begins with a successful answer.
    EXPECT_EQ(envelope.rfind(R"({"ok":true,)", 0), 0u) << name << ": " << envelope;
    std::lock_guard lock(outcome->mutex);
    EXPECT_NE(*answered_on, std::this_thread::get_id()) << name;
  }
  // The saved word must reach dictionary.json in the temporary data directory, which shows the
  // bodies wrote to the context's directory.
  EXPECT_NE(test::read_file(data / "dictionary.json").find(R"("word":"Quorl")"), std::string::npos);
}

TEST(Dispatcher, AnswersPrerequisitesOnceTheyAreKept) {
  test::EventRecorder events;
  app::ProgramState program{runtime::Runtime::global().executor()};
  Context context;
  context.program = &program;
  // An X11 session and a loopback gateway on port 9 fix the values that appear in the expected
  // report.
  test::ScopedEnv session("XDG_SESSION_TYPE", "x11");
  test::ScopedEnv gateway("QUORL_GATEWAY_URL", "http://127.0.0.1:9/");
  app::PrereqProbes probes;
  probes.tray = [] { return true; };
  // check_prerequisites fills program.prereq, after which both status commands answer with this
  // full report instead of the pending answer.
  app::check_prerequisites(events, program.prereq, app::kProgramTimeLimit, probes);
  const std::string report =
      R"j({"platform":"linux-x11","wayland":false,"wl_clipboard":true,"ydotool":true,)j"
      R"j("ydotool_version":"n/a (X11)","ydotool_daemon_ok":true,"wtype":false,)j"
      R"j("typing":"x11","typing_advice":"","window_list":"x11","input_group":true,)j"
      R"j("appindicator":true,"gateway_url":"http://127.0.0.1:9/","tray":true,)j"
      R"j("hotkeys":"push-to-talk"})j";
  EXPECT_EQ(call("get_prereq_status", json::Ordered::object(), context), ok(report.c_str()));
  EXPECT_EQ(call("recheck_prereq_status", json::Ordered::object(), context), ok(report.c_str()));
  // Without program state in the context, the same command fails before its body runs.
  EXPECT_EQ(call("get_prereq_status"),
            err("Command get_prereq_status needs the program state, which is missing"));
}

}  // namespace

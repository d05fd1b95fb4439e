/*
 * Tests execute_local_tool end to end by swapping the external programs it runs (open, osascript,
 * pmset, date, networksetup) for fake scripts from test::FakePrograms, then checking the answer's
 * result and error strings and the argument vectors each fake received. Most checks come from the
 * table in cases(): run_case installs each row's fakes, then blocks on the tool's answer. Separate
 * tests cover rejected arguments, timers that notify later over a private session bus, programs
 * that hang past program_timeout, openers that keep running, and what gets logged. Each test
 * builds its own FakePrograms, so fakes and recorded calls never carry over between tests.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "block_on.hpp"
#include "fake_notifications.hpp"
#include "gateway/local_tools.hpp"
#include "private_bus.hpp"
#include "test_support.hpp"

namespace quorl::gateway::local_tools {
namespace {

using namespace std::chrono_literals;
using test::block_on;

// One fake program for run_case to install: name is the program the tool looks up, out is what it
// prints on standard output, and code is its exit status.
struct Fake {
  std::string name;
  std::string out;
  int code = 0;
  std::string err = {};  // when set: written to standard error, nothing recorded
};

// One table row. args is passed to the tool as raw text, not parsed here. An empty error means the
// row expects success. A program that is missing from calls is never checked, even when it is
// installed.
struct Case {
  std::string tool;
  std::string args;
  std::vector<Fake> fakes;
  std::string result;
  std::string error;
  // Expected calls per program, each the argument vector joined by '\n'.
  std::map<std::string, std::vector<std::string>> calls = {};
};

// Builds the argument record osascript receives for a single -e script. The arguments are joined
// by '\n' to match Case::calls, so osa("the clipboard") gives "-e\nthe clipboard".
std::string osa(const std::string& script) {
  return "-e\n" + script;
}

// The script toggle_dark_mode must send, compared byte for byte, indentation and line breaks
// included.
constexpr const char* kDarkModeScript = R"AS(tell application "System Events"
    tell appearance preferences
        set dark mode to not dark mode
        if dark mode then
            return "Dark mode enabled"
        else
            return "Light mode enabled"
        end if
    end tell
end tell)AS";

// Builds the Notes script create_note should send. Title and body are inserted as given, so
// callers pass text already escaped. The title-only row expects note_script(title, title), which
// shows the body defaults to the title.
std::string note_script(const std::string& title, const std::string& body) {
  return "tell application \"Notes\"\n    make new note at folder \"Notes\" with properties "
         "{name:\"" +
         title + "\", body:\"" + body + "\"}\n    return \"OK\"\nend tell";
}

// v holds year, month, day, hours and minutes as text, in that order; seconds are always 0.
// "2025-03-14" expects {"2025","03","14","9","0"}, "2025-03-14 18" expects hour "18" and minute
// "0", and "2025-03-14T09:30" keeps "09" and "30" as written.
std::string reminder_due_script(const std::string& list, const std::vector<std::string>& v,
                                const std::string& name) {
  return "tell application \"Reminders\"\n    set targetList to list \"" + list +
         "\"\n    set dueDate to current date\n    set year of dueDate to " + v[0] +
         "\n    set month of dueDate to " + v[1] + "\n    set day of dueDate to " + v[2] +
         "\n    set hours of dueDate to " + v[3] + "\n    set minutes of dueDate to " + v[4] +
         "\n    set seconds of dueDate to 0\n    make new reminder in targetList with properties "
         "{name:\"" +
         name + "\", due date:dueDate}\n    return \"OK\"\nend tell";
}

// Single-quotes text for a shell script. Each embedded ' becomes '\'', which closes the quote,
// adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Installs every fake of the row, then runs the tool and blocks until it answers. Fakes without
// err use add_simple; the others get a hand-written script.
ToolAnswer run_case(const Case& c, test::FakePrograms& programs, ToolSettings settings = {}) {
  for (const auto& f : c.fakes) {
    if (f.err.empty()) {
      programs.add_simple(f.name, f.out, f.code);
    } else {
      // printf '%s' prints err as it is, with no added newline, and the script then exits with
      // code. The rows expect err trimmed, so "  no opener\n" comes back as "no opener".
      programs.add(f.name, "printf '%s' " + quote(f.err) + " >&2\nexit " + std::to_string(f.code));
    }
  }
  return block_on(execute_local_tool(c.tool, c.args, std::move(settings)));
}

// Rows are grouped by tool. Error rows that list no fakes prove the tool failed before running any
// program, because none was installed.
std::vector<Case> cases() {
  // 1999 'a' plus the two-byte é makes 2001 bytes. The expected result keeps only the 1999 a's
  // before "... (truncated)": a cut at 2000 bytes would split the é, so the cut falls back to the
  // character boundary.
  const std::string long_clip = std::string(1999, 'a') + "\xC3\xA9";  // 2001 bytes
  // Exactly 2000 bytes comes back untouched, so the clipboard bound is inclusive.
  const std::string exact_clip = std::string(2000, 'b');
  // 2998 'n' plus the three-byte € comes to 3001 bytes before "tail". The expected text keeps 2998
  // n's, because a 3000-byte cut would land inside the €. The fake also prints a leading "\n",
  // which the row expects to be trimmed.
  const std::string long_notes = std::string(2998, 'n') + "\xE2\x82\xAC" + "tail";
  // The query a"b must appear as a\"b in both the whose clause and the not-found message. Unlike
  // the other scripts, this one has no indentation.
  const std::string search_script =
      "tell application \"Notes\"\nset output to \"\"\nset matchingNotes to (every note in folder "
      "\"Notes\" whose name contains \"a\\\"b\")\nrepeat with n in matchingNotes\nset nName to "
      "name of n\nset nBody to body of n\nif length of nBody > 200 then\nset nBody to text 1 thru "
      "200 of nBody & \"...\"\nend if\nset output to output & \"## \" & nName & linefeed & nBody & "
      "linefeed & linefeed\nend repeat\nif output is \"\" then\nreturn \"No notes found matching: "
      "a\\\"b\"\nend if\nreturn output\nend tell";
  // Failures of programs that were never installed end in this text, after "Failed to run
  // <program>: ".
  const std::string missing = "No such file or directory";
  // Some rules are visible only across rows. set_volume clamps level to 0–100 and defaults it to
  // 50. Its mute field matches only lowercase "mute" or "unmute": "MUTE" falls through to setting
  // the level. media_control matches actions regardless of case, and "play" means play/pause.
  // get_system_info lowercases info_type, drops parts whose program failed, and answers "Could not
  // retrieve system info" when none succeeded. 307445734561825860 minutes is 18446744073709551600
  // seconds, and adding 1 still stays below 2^64−1, yet that row expects "too long".
  return {
      // Names and argument records.
      {"Open_URL", "{}", {}, "", "Unknown local tool: Open_URL"},
      {"open_url", "not json", {{"open", ""}}, "", "Invalid args: "},
      {"open_url",
       "[\"https://a\", 1]",
       {},
       "",
       "Invalid args: invalid length 2, expected struct OpenUrlArgs with 1 element"},
      {"open_url",
       "{\"url\":\"https://a\",\"url\":\"https://b\"}",
       {},
       "",
       "Invalid args: duplicate field `url`"},
      {"open_url", "{\"url\":5}", {}, "", "Invalid args: invalid type: integer"},
      {"open_url", "{\"url\":\"https://a\"} x", {}, "", "Invalid args: "},
      {"set_timer",
       "[1]",
       {},
       "",
       "Invalid args: invalid length 1, expected struct SetTimerArgs with 3 elements"},
      {"set_timer", "{\"minutes\":-1}", {}, "", "Invalid args: invalid value: integer `-1`"},
      {"set_timer", "{\"seconds\":1.5}", {}, "", "Invalid args: invalid type: float"},
      {"set_volume",
       "{\"level\":3000000000}",
       {},
       "",
       "Invalid args: invalid value: integer `3000000000`, expected i32 for `level`"},
      {"set_volume", "{\"level\":\"5\"}", {}, "", "Invalid args: invalid type: string"},

      // open
      {"open_url", "{}", {}, "", "URL is required"},
      {"open_url", "{\"url\":null}", {}, "", "URL is required"},
      {"open_url",
       "{\"url\":\"ftp://example.com\"}",
       {},
       "",
       "Only http:// and https:// URLs are allowed"},
      {"open_url",
       "{\"url\":\"HTTPS://example.com\"}",
       {},
       "",
       "Only http:// and https:// URLs are allowed"},
      {"open_url",
       "{\"url\":\"https://example.com/a b\",\"extra\":1}",
       {{"open", ""}},
       "Opened https://example.com/a b",
       "",
       {{"open", {"https://example.com/a b"}}}},
      {"open_url",
       "{\"url\":\"http://example.com\"}",
       {},
       "",
       "Failed to open URL: Failed to run open: " + missing},
      {"open_url",
       "{\"url\":\"http://example.com\"}",
       {{"open", "", 2, "  no opener\n"}},
       "",
       "Failed to open URL: open error: no opener"},
      {"open_maps",
       "{\"query\":\"coffee\",\"destination\":\"S\xC3\xA3o Paulo\"}",
       {{"open", ""}},
       "Opened directions to: S\xC3\xA3o Paulo",
       "",
       {{"open", {"maps://?daddr=S%C3%A3o%20Paulo"}}}},
      {"open_maps",
       "{\"query\":\"tea & cake\",\"destination\":\"\"}",
       {{"open", ""}},
       "Searching Maps for: tea & cake",
       "",
       {{"open", {"maps://?q=tea%20%26%20cake"}}}},
      {"open_maps", "{}", {}, "", "Either query or destination is required"},
      {"open_maps",
       "{\"query\":\"x\"}",
       {},
       "",
       "Failed to open Maps: Failed to run open: " + missing},
      {"open_application",
       "{\"name\":\"Safari\"}",
       {{"open", ""}},
       "Opened Safari",
       "",
       {{"open", {"-a\nSafari"}}}},
      {"open_application",
       "{\"name\":\"Safari\"}",
       {},
       "",
       "Failed to open Safari: Failed to run open: " + missing},
      {"open_application", "{\"name\":\"\"}", {}, "", "Application name is required"},
      // The opener would read these as its own options.
      {"open_application",
       "{\"name\":\"--version\"}",
       {{"open", ""}},
       "",
       "Application name cannot begin with \"-\"",
       {{"open", {}}}},
      {"open_application",
       "{\"name\":\"-\"}",
       {{"open", ""}},
       "",
       "Application name cannot begin with \"-\"",
       {{"open", {}}}},
      {"open_application",
       "{\"name\":\"Text-Editor -x\"}",
       {{"open", ""}},
       "Opened Text-Editor -x",
       "",
       {{"open", {"-a\nText-Editor -x"}}}},

      // Volume, screen, appearance.
      {"get_volume",
       "not json at all",
       {{"osascript", "42\n"}},
       "Current volume: 42%",
       "",
       {{"osascript", {osa("output volume of (get volume settings)")}}}},
      {"get_volume", "", {}, "", "Failed to get volume: Failed to run osascript: " + missing},
      {"set_volume",
       "{\"level\":150}",
       {{"osascript", ""}},
       "Volume set to 100%",
       "",
       {{"osascript", {osa("set volume output volume 100")}}}},
      {"set_volume",
       "{\"level\":-5}",
       {{"osascript", ""}},
       "Volume set to 0%",
       "",
       {{"osascript", {osa("set volume output volume 0")}}}},
      {"set_volume",
       "{}",
       {{"osascript", ""}},
       "Volume set to 50%",
       "",
       {{"osascript", {osa("set volume output volume 50")}}}},
      {"set_volume",
       "{\"mute\":\"MUTE\",\"level\":20}",
       {{"osascript", ""}},
       "Volume set to 20%",
       "",
       {{"osascript", {osa("set volume output volume 20")}}}},
      {"set_volume",
       "{\"mute\":\"mute\",\"level\":20}",
       {{"osascript", "ignored"}},
       "Volume muted",
       "",
       {{"osascript", {osa("set volume with output muted")}}}},
      {"set_volume",
       "{\"mute\":\"unmute\"}",
       {{"osascript", ""}},
       "Volume unmuted",
       "",
       {{"osascript", {osa("set volume without output muted")}}}},
      {"set_volume",
       "{\"mute\":\"mute\"}",
       {{"osascript", "", 1, "denied"}},
       "",
       "Failed to mute: osascript error: denied"},
      {"lock_screen",
       "]]",
       {{"pmset", "done"}},
       "Screen locked",
       "",
       {{"pmset", {"displaysleepnow"}}}},
      {"lock_screen", "{}", {}, "", "Failed to lock screen: Failed to run pmset: " + missing},
      {"toggle_dark_mode",
       "{}",
       {{"osascript", "Dark mode enabled\n"}},
       "Dark mode enabled",
       "",
       {{"osascript", {osa(kDarkModeScript)}}}},

      // Clipboard and its bound.
      {"get_clipboard",
       "{}",
       {{"osascript", " \n\t"}},
       "Clipboard is empty",
       "",
       {{"osascript", {osa("the clipboard")}}}},
      {"get_clipboard",
       "{}",
       {{"osascript", long_clip}},
       std::string(1999, 'a') + "... (truncated)",
       ""},
      {"get_clipboard", "{}", {{"osascript", exact_clip}}, exact_clip, ""},
      {"get_clipboard",
       "{}",
       {},
       "",
       "Failed to read clipboard: Failed to run osascript: " + missing},

      // Music.
      {"media_control",
       "{\"action\":\"Next\"}",
       {{"osascript", ""}},
       "Media: next track",
       "",
       {{"osascript", {osa("tell application \"Music\" to next track")}}}},
      {"media_control",
       "{\"action\":\"PAUSE\"}",
       {{"osascript", ""}},
       "Media: play/pause",
       "",
       {{"osascript", {osa("tell application \"Music\" to playpause")}}}},
      {"media_control",
       "{\"action\":\"previous\"}",
       {{"osascript", ""}},
       "Media: previous track",
       "",
       {{"osascript", {osa("tell application \"Music\" to previous track")}}}},
      {"media_control",
       "{\"action\":\"Stop\"}",
       {},
       "",
       "Unknown action: Stop. Use play_pause, next, or previous."},
      {"media_control", "{}", {}, "", "Unknown action: . Use play_pause, next, or previous."},
      {"media_control",
       "{\"action\":\"play\"}",
       {{"osascript", "", 1, " execution error \n"}},
       "",
       "Failed to play/pause: osascript error: execution error"},

      // Notes.
      {"create_note",
       "{\"title\":\"Say \\\"hi\\\" \\\\ now\"}",
       {{"osascript", "OK"}},
       "Created note: Say \"hi\" \\ now",
       "",
       {{"osascript", {osa(note_script("Say \\\"hi\\\" \\\\ now", "Say \\\"hi\\\" \\\\ now"))}}}},
      {"create_note",
       "{\"title\":\"T\",\"body\":\"\"}",
       {{"osascript", "OK"}},
       "Created note: T",
       "",
       {{"osascript", {osa(note_script("T", ""))}}}},
      {"create_note", "{\"body\":\"b\"}", {}, "", "Note title is required"},
      {"search_notes",
       "{\"query\":\"a\\\"b\"}",
       {{"osascript", "\n" + long_notes}},
       std::string(2998, 'n') + "... (truncated)",
       "",
       {{"osascript", {osa(search_script)}}}},
      {"search_notes", "{\"query\":\"\"}", {}, "", "Search query is required"},

      // Reminders.
      {"list_reminders",
       "{}",
       {{"osascript", "- a (due: today)\n- b\n"}},
       "- a (due: today)\n- b",
       "",
       {{"osascript",
         {osa("tell application \"Reminders\"\n    set output to \"\"\n    set theReminders to "
              "(every reminder in list \"Reminders\" whose completed is false)\n    repeat with r "
              "in theReminders\n        set rName to name of r\n        set rDate to \"\"\n        "
              "try\n            set rDate to \" (due: \" & (due date of r as string) & \")\"\n  "
              "      end try\n        set output to output & \"- \" & rName & rDate & linefeed\n "
              "   end repeat\n    if output is \"\" then\n        return \"No incomplete "
              "reminders\"\n    end if\n    return output\nend tell")}}}},
      {"create_reminder",
       "{\"name\":\"Call\",\"list\":\"Work\"}",
       {{"osascript", "OK"}},
       "Created reminder: Call",
       "",
       {{"osascript",
         {osa("tell application \"Reminders\"\n    set targetList to list \"Work\"\n    make new "
              "reminder in targetList with properties {name:\"Call\"}\n    return \"OK\"\nend "
              "tell")}}}},
      {"create_reminder",
       "{\"name\":\"Call\",\"due_date\":\"2025-03-14\"}",
       {{"osascript", "OK"}},
       "Created reminder: Call (due: 2025-03-14)",
       "",
       {{"osascript",
         {osa(reminder_due_script("Reminders", {"2025", "03", "14", "9", "0"}, "Call"))}}}},
      {"create_reminder",
       "{\"name\":\"Call\",\"due_date\":\"2025-03-14 18\"}",
       {{"osascript", "OK"}},
       "Created reminder: Call (due: 2025-03-14 18)",
       "",
       {{"osascript",
         {osa(reminder_due_script("Reminders", {"2025", "03", "14", "18", "0"}, "Call"))}}}},
      {"create_reminder",
       "{\"name\":\"Call\",\"due_date\":\"2025-03-14T09:30\"}",
       {{"osascript", "OK"}},
       "Created reminder: Call (due: 2025-03-14T09:30)",
       "",
       {{"osascript",
         {osa(reminder_due_script("Reminders", {"2025", "03", "14", "09", "30"}, "Call"))}}}},
      {"create_reminder",
       "{\"name\":\"Call\",\"due_date\":\"2025/03/14\"}",
       {},
       "",
       "Invalid due_date format. Use YYYY-MM-DD or YYYY-MM-DD HH:MM"},
      {"create_reminder",
       "{\"name\":\"Call\",\"due_date\":\"2025-03-14 09:3a\"}",
       {},
       "",
       "Invalid due_date format. Use YYYY-MM-DD or YYYY-MM-DD HH:MM"},
      {"create_reminder",
       "{\"name\":\"Call\",\"due_date\":\"2025-03-14 \"}",
       {},
       "",
       "Invalid due_date format. Use YYYY-MM-DD or YYYY-MM-DD HH:MM"},
      {"create_reminder", "{\"list\":\"Work\"}", {}, "", "Reminder name is required"},

      // System information.
      {"get_system_info",
       "{\"info_type\":\"TIME\"}",
       {{"date", "2026-01-02 03:04:05 UTC\n"}},
       "Time: 2026-01-02 03:04:05 UTC",
       "",
       {{"date", {"+%Y-%m-%d %H:%M:%S %Z"}}}},
      {"get_system_info",
       "{}",
       {{"pmset", "Now drawing from 'AC Power'\r\n -InternalBattery-0 (id=1)\t95%; charged;\r\n"},
        {"date", "2026-01-02 03:04:05 UTC"},
        {"networksetup", "Current Wi-Fi Network: Home\n"}},
       "Battery: -InternalBattery-0 (id=1)\t95%; charged;\nTime: 2026-01-02 03:04:05 UTC\nWi-Fi: "
       "Home",
       "",
       {{"pmset", {"-g\nbatt"}}, {"networksetup", {"-getairportnetwork\nen0"}}}},
      {"get_system_info",
       "{\"info_type\":\"wifi\"}",
       {{"networksetup", "", 4, "no"}},
       "Could not retrieve system info",
       ""},
      {"get_system_info",
       "{\"info_type\":\"cpu\"}",
       {{"date", "now"}},
       "Could not retrieve system info",
       "",
       {{"date", {}}}},
      {"get_system_info", "{}", {}, "Could not retrieve system info", ""},

      // Notifications.
      {"show_notification",
       "{\"message\":\"Hi \\\"you\\\"\"}",
       {{"osascript", ""}},
       "Notification shown: Hi \"you\"",
       "",
       {{"osascript", {osa("display notification \"Hi \\\"you\\\"\" with title \"Quorl\"")}}}},
      {"show_notification",
       "{\"message\":\"Hi\",\"title\":\"\"}",
       {{"osascript", ""}},
       "Notification shown: Hi",
       "",
       {{"osascript", {osa("display notification \"Hi\" with title \"\"")}}}},
      {"show_notification", "{\"title\":\"T\"}", {}, "", "Message is required"},
      {"show_notification",
       "{\"message\":\"Hi\"}",
       {},
       "",
       "Failed to show notification: Failed to run osascript: " + missing},

      // Timers (the notification itself is tested below).
      {"set_timer", "{\"seconds\":0}", {}, "", "Timer duration must be greater than 0"},
      {"set_timer", "{}", {}, "", "Timer duration must be greater than 0"},
      {"set_timer", "{\"minutes\":18446744073709551615}", {}, "", "Timer duration is too long"},
      {"set_timer",
       "{\"minutes\":307445734561825860,\"seconds\":1}",
       {},
       "",
       "Timer duration is too long"},
  };
}

// Each row gets a fresh FakePrograms, so one row's fakes and recorded calls cannot satisfy another
// row. SCOPED_TRACE names the failing row.
TEST(LocalTools, EveryToolAsTabled) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.tool + " " + c.args);
    test::FakePrograms programs;
    programs.isolate({});
    const ToolAnswer answer = run_case(c, programs);
    // Rows are matched by prefix purely because of how their expected error ends. A new row whose
    // exact error happens to end in one of these words would also be checked only as a prefix.
    if (c.error.ends_with(": ") || c.error.ends_with("integer") || c.error.ends_with("float") ||
        c.error.ends_with("string") || c.error.ends_with("`-1`")) {
      // The JSON reader's own wording follows.
      EXPECT_TRUE(answer.error.starts_with(c.error)) << answer.error;
    } else {
      // Every other row must match exactly, so an empty expected error demands that the tool
      // succeeded.
      EXPECT_EQ(answer.error, c.error);
    }
    EXPECT_EQ(answer.result, c.result);
    // Only programs the row both installs and lists in calls are compared. The long_clip row lists
    // no calls, so only its result is checked.
    for (const auto& f : c.fakes) {
      const auto expected = c.calls.find(f.name);
      if (expected == c.calls.end()) continue;
      EXPECT_EQ(programs.calls(f.name), expected->second) << f.name;
    }
    if (!c.error.empty() && c.fakes.empty()) {
      // Failed checks run nothing: there was nothing to run.
      EXPECT_TRUE(answer.result.empty());
    }
  }
}

// Both programs are installed as succeeding fakes, so a tool that parsed its arguments badly and
// still ran one would leave a recorded call. The four inputs cover text that is not JSON, a second
// object after the first, a label of the wrong type, and an array where a string belongs.
TEST(LocalTools, ArgumentErrorsRunNothing) {
  test::FakePrograms programs;
  programs.isolate({});
  programs.add_simple("open", "");
  programs.add_simple("osascript", "");
  for (const auto& [tool, args] : std::vector<std::pair<std::string, std::string>>{
           {"open_url", "not json"},
           {"open_url", "{\"url\":\"https://a\"}{}"},
           {"set_timer", "{\"minutes\":1,\"label\":7}"},
           {"create_note", "{\"title\":\"t\",\"body\":[]}"}}) {
    // Uses default settings, unlike run_case.
    const ToolAnswer answer = block_on(execute_local_tool(tool, args));
    EXPECT_TRUE(answer.error.starts_with("Invalid args: ")) << tool << ": " << answer.error;
  }
  // After all four calls, neither program has a recorded invocation, so argument errors stop each
  // tool before any program is run.
  EXPECT_TRUE(programs.calls("open").empty());
  EXPECT_TRUE(programs.calls("osascript").empty());
}

// The timer's notification goes to the desktop's notification service on the
// session bus.
class Timers : public ::testing::Test {
 protected:
  // Declared before session_bus_ because members are built in declaration order: the bus has to
  // exist before its address is read.
  test::PrivateBus bus_;
  // Points the session bus variable at the private bus for the fixture's lifetime, so timer
  // notifications never reach the real desktop.
  test::ScopedEnv session_bus_{"DBUS_SESSION_BUS_ADDRESS", bus_.address()};
  // timer_second is set to 1ms so the delays these tests wait on stay short.
  ToolSettings settings_ = [] {
    ToolSettings s;
    s.timer_second = 1ms;
    return s;
  }();
};

// The tool's answer comes back before the notification, which the test then waits for separately.
// The label passes unchanged into both the result and the notification summary.
TEST_F(Timers, AnswerAtOnceAndNotifyLater) {
  test::FakeNotifications service(bus_.address());
  const ToolAnswer answer = block_on(execute_local_tool(
      "set_timer", "{\"minutes\":1,\"seconds\":30,\"label\":\"Tea <b>&amp;\"}", settings_));
  EXPECT_EQ(answer.result, "Timer set for 1 minute(s) and 30 second(s): Tea <b>&amp;");
  EXPECT_EQ(answer.error, "");
  // wait_until polls, so this fails instead of hanging if the notification never arrives.
  ASSERT_TRUE(test::wait_until([&] { return service.shown().size() == 1; }));
  const auto shown = service.shown().front();
  EXPECT_EQ(shown.app_name, "Quorl");
  EXPECT_EQ(shown.summary, "Tea <b>&amp;");  // a heading is never markup
  EXPECT_EQ(shown.body, "Your 1 minute(s) and 30 second(s) timer is done!");
  // The notification carries exactly one hint, a sound name, and an expire timeout of -1.
  EXPECT_EQ(shown.text_hints,
            (std::map<std::string, std::string>{{"sound-name", "alarm-clock-elapsed"}}));
  EXPECT_EQ(shown.expire_timeout, -1);

  // The array form is positional: minutes, seconds, label. A zero minutes value is left out of the
  // text, 90 seconds is not rewritten as minutes, and a null label becomes "Timer".
  EXPECT_EQ(block_on(execute_local_tool("set_timer", "[0, 90, null]", settings_)).result,
            "Timer set for 90 second(s): Timer");
  ASSERT_TRUE(test::wait_until([&] { return service.shown().size() == 2; }));
  EXPECT_EQ(service.shown()[1].summary, "Timer");
  EXPECT_EQ(service.shown()[1].body, "Your 90 second(s) timer is done!");
}

// Without FakeNotifications, nothing on the bus owns the notification name, yet the tool still
// reports success; the failure reaches only the log.
TEST_F(Timers, ANotificationThatCannotBeShownIsOnlyLogged) {
  test::LogCapture logs("info");
  // Nobody serves notifications on this bus.
  const ToolAnswer answer =
      block_on(execute_local_tool("set_timer", "{\"seconds\":1,\"label\":\"\"}", settings_));
  // An empty label stays empty in the result, whereas a null label becomes "Timer".
  EXPECT_EQ(answer.result, "Timer set for 1 second(s): ");
  const std::string line =
      "Timer notification failed: The name org.freedesktop.Notifications was not provided by any "
      ".service files";
  // The message count is printed only to help diagnose a failure.
  EXPECT_TRUE(test::wait_until([&] { return logs.contains(line); })) << logs.messages().size();
}

// The fake osascript sleeps for 30 s while program_timeout is 200ms. The error gives the timeout
// in seconds, and the 20 s bound shows the sleep was cut short rather than waited out.
TEST(LocalTools, ProgramsThatHangAreStopped) {
  test::FakePrograms programs;
  programs.isolate({});
  // exec makes the sleep replace the shell, so the process the tool started is the one that
  // sleeps.
  programs.add("osascript", "exec /bin/sleep 30");
  ToolSettings settings;
  settings.program_timeout = 200ms;
  const auto started = std::chrono::steady_clock::now();
  const ToolAnswer answer = block_on(execute_local_tool("get_volume", "", settings));
  EXPECT_EQ(answer.error, "Failed to get volume: osascript timed out after 0.2 s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// The opener may stay on as the browser it opened: the tool answers once the
// wait is over and leaves it running, in a session of its own.
TEST(LocalTools, OpenersStillRunningAreLeftRunning) {
  test::FakePrograms programs;
  programs.isolate();
  // The fake opener writes its own pid here so the test can probe the process afterwards.
  const auto pid_file = programs.dir() / "pid";
  // The pid goes to a .tmp file that is then renamed into place, so the test never reads a
  // half-written pid. The stderr noise checks that output from a still-running opener is not
  // reported as an error, and exec sleep keeps the recorded pid as the sleeping process.
  programs.add("open", "echo $$ > " + pid_file.string() + ".tmp && mv " + pid_file.string() +
                           ".tmp " + pid_file.string() + "\necho 'some noise' >&2\nexec sleep 30");
  ToolSettings settings;
  settings.program_timeout = 200ms;
  for (const auto& [tool, args, result] : std::vector<std::array<std::string, 3>>{
           {"open_url", "{\"url\":\"https://example.com\"}", "Opened https://example.com"},
           {"open_maps", "{\"query\":\"tea\"}", "Searching Maps for: tea"},
           {"open_application", "{\"name\":\"Firefox\"}", "Opened Firefox"}}) {
    SCOPED_TRACE(tool);
    // Removing the pid file before each tool makes the wait below see the pid of this iteration's
    // opener.
    std::filesystem::remove(pid_file);
    const ToolAnswer answer = block_on(execute_local_tool(tool, args, settings));
    EXPECT_EQ(answer.error, "");
    EXPECT_EQ(answer.result, result);
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(pid_file); }));
    const pid_t pid = std::stoi(test::read_file(pid_file));
    // Signal 0 only checks that the process exists, so success means the tool left the opener
    // running.
    EXPECT_EQ(::kill(pid, 0), 0) << "the opener was stopped";
    // A session id equal to the pid means the opener leads a session of its own.
    EXPECT_EQ(::getsid(pid), pid);
    ::kill(pid, SIGTERM);
    // Reaped once it ends: no zombie is left behind to take a signal.
    EXPECT_TRUE(test::wait_until([&] { return ::kill(pid, 0) != 0; }));
  }
}

// Here the opener exits with status 1 well within the default wait, so the failure and its stderr
// text reach the answer.
TEST(LocalTools, AnOpenerThatFailsAtOnceIsReported) {
  test::FakePrograms programs;
  programs.isolate();
  programs.add("open", "echo \"xdg-open: unexpected option '-a'\" >&2\nexit 1");
  const ToolAnswer answer =
      block_on(execute_local_tool("open_application", "{\"name\":\"Firefox\"}"));
  EXPECT_EQ(answer.error, "Failed to open Firefox: open error: xdg-open: unexpected option '-a'");
}

// The arguments carry the user's words (a note, a search): their size at
// info level, themselves only at debug.
TEST(LocalTools, ExecutionIsLogged) {
  {
    test::LogCapture logs("info");
    block_on(execute_local_tool("nope", "{\"a\":1}"));
    EXPECT_TRUE(logs.contains("Executing local tool: nope with args: <7 bytes>"));
  }
  // At debug level the same arguments are logged in full.
  test::LogCapture logs("debug");
  block_on(execute_local_tool("nope", "{\"a\":1}"));
  EXPECT_TRUE(logs.contains("Executing local tool: nope with args: {\"a\":1}"));
}

}  // namespace
}  // namespace quorl::gateway::local_tools

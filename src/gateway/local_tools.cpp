/*
 * Runs the local tools that the gateway may ask for. execute_local_tool looks a tool name up in a
 * static table, reads the JSON arguments into that tool's typed parameters, and runs the tool's
 * coroutine with a Tool context that holds the settings. Most tools either run a program with
 * arguments or fill an AppleScript template (fill plus escape_applescript) and run it through
 * osascript. run_program runs every such program through proc::run inside runtime::run_blocking,
 * with a timeout, and returns trimmed output or an error text. Each outcome ends as a ToolAnswer
 * that holds either text or an error. set_timer's work goes on after it answers: it spawns a task
 * that sleeps and then shows a notification.
 */
#include "gateway/local_tools.hpp"

#include <array>
#include <functional>
#include <map>
#include <stdexcept>
#include <tuple>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "core/user_text.hpp"
#include "core/utf8_stream.hpp"
#include "gateway/notification.hpp"
#include "http/http.hpp"
#include "http/origin.hpp"
#include "runtime/runtime.hpp"

namespace quorl::gateway::local_tools {
namespace {

// Log target for every message written from this file.
constexpr const char* kTarget = "quorl::gateway::local_tools";

// A missing value and an empty string both count as not given, so the required-argument checks
// reject "" as well as an absent field.
bool empty(const std::optional<std::string>& value) {
  return !value || value->empty();
}

// Fills the braces of a script in order.
std::string fill(std::string_view script, std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  for (std::size_t i = 0; i < script.size(); ++i) {
    // Only an adjacent "{}" pair is replaced, so AppleScript record braces such as {name:...} pass
    // through untouched. Once the values run out, any further "{}" stays literal: fill("a{}b{}",
    // {"x"}) gives "axb{}".
    if (script[i] == '{' && i + 1 < script.size() && script[i + 1] == '}' && next != values.end()) {
      out.append(*next++);
      ++i;
    } else {
      out += script[i];
    }
  }
  return out;
}

// Whole seconds print as an integer and anything else prints with %g: 30000 ms gives "30" and 1500
// ms gives "1.5".
std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}", d.count() / 1000);
  return fmt::format("{:g}", static_cast<double>(d.count()) / 1000.0);
}

// Flips the appearance setting and returns the name of the mode now in effect; the tool passes
// that text back as its answer.
constexpr std::string_view kDarkModeScript = R"AS(tell application "System Events"
    tell appearance preferences
        set dark mode to not dark mode
        if dark mode then
            return "Dark mode enabled"
        else
            return "Light mode enabled"
        end if
    end tell
end tell)AS";

// Two placeholders, filled with the title and then the body, both escaped first because they sit
// inside AppleScript string literals.
constexpr std::string_view kCreateNoteScript = R"AS(tell application "Notes"
    make new note at folder "Notes" with properties {name:"{}", body:"{}"}
    return "OK"
end tell)AS";

// Both placeholders take the same escaped query: the filter and the message for no match. Each
// body is cut to 200 characters before it is appended.
constexpr std::string_view kSearchNotesScript = R"AS(tell application "Notes"
set output to ""
set matchingNotes to (every note in folder "Notes" whose name contains "{}")
repeat with n in matchingNotes
set nName to name of n
set nBody to body of n
if length of nBody > 200 then
set nBody to text 1 thru 200 of nBody & "..."
end if
set output to output & "## " & nName & linefeed & nBody & linefeed & linefeed
end repeat
if output is "" then
return "No notes found matching: {}"
end if
return output
end tell)AS";

// One placeholder, the list name. Reading the due date sits in a try block, so reminders without
// one still list.
constexpr std::string_view kListRemindersScript = R"AS(tell application "Reminders"
    set output to ""
    set theReminders to (every reminder in list "{}" whose completed is false)
    repeat with r in theReminders
        set rName to name of r
        set rDate to ""
        try
            set rDate to " (due: " & (due date of r as string) & ")"
        end try
        set output to output & "- " & rName & rDate & linefeed
    end repeat
    if output is "" then
        return "No incomplete reminders"
    end if
    return output
end tell)AS";

constexpr std::string_view kCreateReminderScript = R"AS(tell application "Reminders"
    set targetList to list "{}"
    make new reminder in targetList with properties {name:"{}"}
    return "OK"
end tell)AS";

// Seven placeholders in this order: list, year, month, day, hours, minutes, name. The fill call in
// create_reminder must pass its values in the same order.
constexpr std::string_view kCreateReminderDueScript = R"AS(tell application "Reminders"
    set targetList to list "{}"
    set dueDate to current date
    set year of dueDate to {}
    set month of dueDate to {}
    set day of dueDate to {}
    set hours of dueDate to {}
    set minutes of dueDate to {}
    set seconds of dueDate to 0
    make new reminder in targetList with properties {name:"{}", due date:dueDate}
    return "OK"
end tell)AS";

// The message fills the first placeholder and the title the second.
constexpr std::string_view kNotificationScript = R"AS(display notification "{}" with title "{}")AS";

using ToolResult = Result<std::string>;

// The running context of one call.
struct Tool {
  // A reference to the settings that execute_local_tool keeps in its coroutine frame for the whole
  // awaited run.
  const ToolSettings& settings;

  asio::awaitable<ToolResult> command(std::string program, std::vector<std::string> args) const {
    co_return co_await run_command(std::move(program), std::move(args), settings.program_timeout);
  }
  asio::awaitable<ToolResult> osascript(std::string script) const {
    co_return co_await run_osascript(std::move(script), settings.program_timeout);
  }
  // The desktop's opener may stay on as the program it opens (xdg-open runs
  // the browser itself on a desktop it does not know): it is never stopped,
  // and one still running when the wait ends has opened what it was given.
  asio::awaitable<ToolResult> opener(std::vector<std::string> args) const {
    // leave_running is true here only, so run_program reports an opener that is still running when
    // the timeout ends as success with empty output.
    co_return co_await run_program("open", std::move(args), settings.program_timeout, true);
  }
};

asio::awaitable<ToolResult> open_url(const Tool& tool, std::optional<std::string> url) {
  // A URL is required; nothing is opened without one.
  if (empty(url)) co_return fail("URL is required");
  // The agent may open web pages only, its scheme written in small letters.
  if (!http::check_scheme(*url, {"http", "https"}, http::SchemeCase::Exact)) {
    co_return fail("Only http:// and https:// URLs are allowed");
  }
  // The URL goes to the opener as a single argument and is not otherwise checked or changed.
  std::vector<std::string> ran_args = {*url};
  auto ran = co_await tool.opener(std::move(ran_args));
  if (!ran) co_return fail("Failed to open URL: {}", ran.error());
  co_return fmt::format("Opened {}", *url);
}

asio::awaitable<ToolResult> open_maps(const Tool& tool, std::optional<std::string> query,
                                      std::optional<std::string> destination) {
  std::string maps_url;
  if (!empty(destination)) {
    // Destination wins over query when both are given. The value is percent-encoded so it forms
    // one query parameter of the maps: URL.
    maps_url = "maps://?daddr=" + http::percent_encode(*destination);
  } else if (!empty(query)) {
    maps_url = "maps://?q=" + http::percent_encode(*query);
  } else {
    co_return fail("Either query or destination is required");
  }
  std::vector<std::string> ran_args = {maps_url};
  auto ran = co_await tool.opener(std::move(ran_args));
  if (!ran) co_return fail("Failed to open Maps: {}", ran.error());
  if (!empty(destination)) co_return fmt::format("Opened directions to: {}", *destination);
  // Reached only when destination was empty, which means query passed the check above.
  co_return fmt::format("Searching Maps for: {}", *query);
}

asio::awaitable<ToolResult> open_application(const Tool& tool, std::optional<std::string> name) {
  if (empty(name)) co_return fail("Application name is required");
  // The opener would take such a name for one of its own options ("open -a
  // --version" prints a version and exits 0); no application is named so.
  if (name->starts_with('-')) co_return fail("Application name cannot begin with \"-\"");
  // "-a" makes the opener take the next argument as an application name rather than as a file or
  // URL.
  std::vector<std::string> ran_args = {"-a", *name};
  auto ran = co_await tool.opener(std::move(ran_args));
  if (!ran) co_return fail("Failed to open {}: {}", *name, ran.error());
  co_return fmt::format("Opened {}", *name);
}

asio::awaitable<void> timer_task(std::string description, std::string label,
                                 std::chrono::milliseconds wait, std::chrono::milliseconds limit) {
  // Runs after set_timer has already answered, so a failure here reaches only the log.
  co_await runtime::sleep_for(wait);
  // The desktop's own notification service, titled with the label; its
  // sound is the sound theme's alarm clock.
  notification::Notification done{label, fmt::format("Your {} timer is done!", description),
                                  "alarm-clock-elapsed"};
  // notification::show is given the program timeout as its limit and runs through run_blocking
  // instead of inline in the coroutine.
  auto show = [done = std::move(done), limit] { return notification::show(done, limit); };
  Status shown = co_await runtime::run_blocking(std::move(show));
  // Nobody awaits this task, so the error is logged and goes no further.
  if (!shown) QLOG_ERROR(kTarget, "Timer notification failed: {}", shown.error());
}

asio::awaitable<ToolResult> set_timer(const Tool& tool, std::optional<std::uint64_t> minutes_in,
                                      std::optional<std::uint64_t> seconds_in,
                                      std::optional<std::string> label_in) {
  // A missing minutes or seconds field counts as zero, so either one alone is enough.
  const std::uint64_t minutes = minutes_in.value_or(0);
  const std::uint64_t seconds = seconds_in.value_or(0);
  std::uint64_t total = 0;
  // Both steps are checked for overflow. Once one overflows, total holds no usable value, so the
  // zero test below is skipped and the request fails as too long.
  const bool overflow = __builtin_mul_overflow(minutes, std::uint64_t{60}, &total) ||
                        __builtin_add_overflow(total, seconds, &total);
  if (!overflow && total == 0) co_return fail("Timer duration must be greater than 0");
  // The wait must fit the clock the timer runs on, with room to add it to
  // the current time.
  const auto tick = std::max<std::int64_t>(tool.settings.timer_second.count(), 1);
  // The largest second count whose wait, in milliseconds, stays within a quarter of the steady
  // clock's range. That leaves room to add the wait to the current time without overflow.
  const auto max_total =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::duration::max())
                                     .count() /
                                 4 / tick);
  if (overflow || total > max_total) co_return fail("Timer duration is too long");

  // Used both as the notification's title and in the answer text.
  const std::string label = label_in.value_or("Timer");
  std::string description;
  // For 2 minutes and 30 seconds this gives "2 minute(s) and 30 second(s)". Zero parts are left
  // out, so 0 minutes and 45 seconds gives "45 second(s)".
  if (minutes != 0) description += fmt::format("{} minute(s)", minutes);
  if (seconds != 0) {
    if (!description.empty()) description += " and ";
    description += fmt::format("{} second(s)", seconds);
  }
  // The timer outlives the tool's call, on the executor the call ran on.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The task takes copies of description and label, and its wait is total times tick: 150 seconds
  // at a tick of 1000 ms is 150000 ms.
  runtime::spawn(executor,
                 timer_task(description, label,
                            std::chrono::milliseconds(static_cast<std::int64_t>(total) * tick),
                            tool.settings.program_timeout),
                 "set_timer", kTarget);
  co_return fmt::format("Timer set for {}: {}", description, label);
}

asio::awaitable<ToolResult> get_volume(const Tool& tool) {
  // The script prints the bare number, and the answer adds the percent sign.
  auto out = co_await tool.osascript("output volume of (get volume settings)");
  if (!out) co_return fail("Failed to get volume: {}", out.error());
  co_return fmt::format("Current volume: {}%", *out);
}

asio::awaitable<ToolResult> set_volume(const Tool& tool, std::optional<std::int32_t> level_in,
                                       std::optional<std::string> mute) {
  // Only the exact lowercase words "unmute" and "mute" are recognised. Any other mute value falls
  // through to setting the level.
  if (mute && *mute == "unmute") {
    auto out = co_await tool.osascript("set volume without output muted");
    if (!out) co_return fail("Failed to unmute: {}", out.error());
    co_return std::string("Volume unmuted");
  }
  if (mute && *mute == "mute") {
    auto out = co_await tool.osascript("set volume with output muted");
    if (!out) co_return fail("Failed to mute: {}", out.error());
    co_return std::string("Volume muted");
  }
  // A missing level means 50, and out-of-range levels are clamped: 150 becomes 100 and -5 becomes
  // 0.
  const std::int32_t level = std::clamp(level_in.value_or(50), 0, 100);
  auto out = co_await tool.osascript(fmt::format("set volume output volume {}", level));
  if (!out) co_return fail("Failed to set volume: {}", out.error());
  co_return fmt::format("Volume set to {}%", level);
}

asio::awaitable<ToolResult> lock_screen(const Tool& tool) {
  // pmset displaysleepnow sleeps the display; the tool reports that as a locked screen.
  std::vector<std::string> out_args = {"displaysleepnow"};
  auto out = co_await tool.command("pmset", std::move(out_args));
  if (!out) co_return fail("Failed to lock screen: {}", out.error());
  co_return std::string("Screen locked");
}

asio::awaitable<ToolResult> toggle_dark_mode(const Tool& tool) {
  auto out = co_await tool.osascript(std::string(kDarkModeScript));
  if (!out) co_return fail("Failed to toggle dark mode: {}", out.error());
  co_return *out;
}

asio::awaitable<ToolResult> get_clipboard(const Tool& tool) {
  auto out = co_await tool.osascript("the clipboard");
  if (!out) co_return fail("Failed to read clipboard: {}", out.error());
  // Leading and trailing Unicode whitespace is trimmed first, so a clipboard that holds only
  // whitespace reports as empty.
  const std::string_view text = text::trim_unicode_space(*out);
  if (text.empty()) co_return std::string("Clipboard is empty");
  // Clipboard text longer than 2000 bytes is cut at a UTF-8 boundary and marked as truncated.
  co_return bounded(text, 2000);
}

asio::awaitable<ToolResult> media_control(const Tool& tool, std::optional<std::string> action_in) {
  const std::string action = action_in.value_or("");
  // The action is matched in any ASCII letter case, while the error message quotes it as it was
  // given.
  const std::string lower = text::ascii_lower(action);
  std::string label;
  std::string script;
  // play, pause and play_pause all send the same playpause toggle, so "pause" while nothing is
  // playing starts playback.
  if (lower == "play" || lower == "pause" || lower == "play_pause") {
    label = "play/pause";
    script = R"AS(tell application "Music" to playpause)AS";
  } else if (lower == "next") {
    label = "next track";
    script = R"AS(tell application "Music" to next track)AS";
  } else if (lower == "previous") {
    label = "previous track";
    script = R"AS(tell application "Music" to previous track)AS";
  } else {
    co_return fail("Unknown action: {}. Use play_pause, next, or previous.", action);
  }
  auto out = co_await tool.osascript(script);
  if (!out) co_return fail("Failed to {}: {}", label, out.error());
  co_return fmt::format("Media: {}", label);
}

asio::awaitable<ToolResult> create_note(const Tool& tool, std::optional<std::string> title,
                                        std::optional<std::string> body) {
  if (empty(title)) co_return fail("Note title is required");
  // When no body is given, the note's body is its title.
  const std::string content = body.value_or(*title);
  std::string script =
      fill(kCreateNoteScript, {escape_applescript(*title), escape_applescript(content)});
  auto out = co_await tool.osascript(std::move(script));
  if (!out) co_return fail("Failed to create note: {}", out.error());
  co_return fmt::format("Created note: {}", *title);
}

asio::awaitable<ToolResult> search_notes(const Tool& tool, std::optional<std::string> query) {
  if (empty(query)) co_return fail("Search query is required");
  // The query is escaped once and used for both placeholders of the search script.
  const std::string escaped = escape_applescript(*query);
  std::string out_script = fill(kSearchNotesScript, {escaped, escaped});
  auto out = co_await tool.osascript(std::move(out_script));
  if (!out) co_return fail("Failed to search notes: {}", out.error());
  // The output is trimmed and then limited to 3000 bytes.
  co_return bounded(text::trim_unicode_space(*out), 3000);
}

asio::awaitable<ToolResult> list_reminders(const Tool& tool, std::optional<std::string> list) {
  // A missing list name means the list called "Reminders".
  const std::string name = list.value_or("Reminders");
  std::string out_script = fill(kListRemindersScript, {escape_applescript(name)});
  auto out = co_await tool.osascript(std::move(out_script));
  if (!out) co_return fail("Failed to list reminders: {}", out.error());
  co_return *out;
}

// Year, month, day, hour and minute of a due date as written, or none.
std::optional<std::array<std::string, 5>> split_due_date(std::string_view due) {
  // Any of space, '-', ':' or 'T' starts a new part, so date-and-time text split by either 'T' or
  // a space both work. Two separators in a row leave an empty part.
  std::vector<std::string> parts(1);
  for (const char c : due) {
    if (c == ' ' || c == '-' || c == ':' || c == 'T') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  // At least year, month and day are needed.
  if (parts.size() < 3) return std::nullopt;
  // A date without a time gets hour 9 and minute 0. Parts after the fifth are ignored.
  std::array<std::string, 5> values = {parts[0], parts[1], parts[2],
                                       parts.size() > 3 ? parts[3] : "9",
                                       parts.size() > 4 ? parts[4] : "0"};
  // An empty part or a non-digit among the five fails the whole date. The values are not
  // range-checked here.
  for (const auto& v : values) {
    if (v.empty()) return std::nullopt;
    for (const char c : v) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  return values;
}

asio::awaitable<ToolResult> create_reminder(const Tool& tool, std::optional<std::string> name,
                                            std::optional<std::string> list,
                                            std::optional<std::string> due_date) {
  if (empty(name)) co_return fail("Reminder name is required");
  // A missing list means "Reminders". List and name are escaped because both sit inside
  // AppleScript string literals.
  const std::string list_name = escape_applescript(list.value_or("Reminders"));
  const std::string reminder = escape_applescript(*name);
  std::string script;
  if (!due_date) {
    script = fill(kCreateReminderScript, {list_name, reminder});
  } else {
    // A due_date that is present but empty also fails here, since it yields fewer than three
    // parts.
    const auto values = split_due_date(*due_date);
    if (!values) co_return fail("Invalid due_date format. Use YYYY-MM-DD or YYYY-MM-DD HH:MM");
    const auto& v = *values;
    // The order must match the seven placeholders of kCreateReminderDueScript.
    script = fill(kCreateReminderDueScript, {list_name, v[0], v[1], v[2], v[3], v[4], reminder});
  }
  auto out = co_await tool.osascript(script);
  if (!out) co_return fail("Failed to create reminder: {}", out.error());
  // The answer repeats the due date as the caller wrote it, not as it was parsed.
  if (due_date) co_return fmt::format("Created reminder: {} (due: {})", *name, *due_date);
  co_return fmt::format("Created reminder: {}", *name);
}

asio::awaitable<ToolResult> get_system_info(const Tool& tool, std::optional<std::string> info) {
  // The kind is matched in lowercase. An unknown kind matches none of the sections below and ends
  // with the "Could not retrieve" answer.
  const std::string kind = text::ascii_lower(info.value_or("all"));
  std::vector<std::string> lines;
  if (kind == "all" || kind == "battery") {
    std::vector<std::string> out_args = {"-g", "batt"};
    auto out = co_await tool.command("pmset", std::move(out_args));
    if (out) {
      std::string_view rest = *out;
      // Scans the pmset output line by line and keeps only the first line that contains '%', with
      // a trailing '\r' removed.
      while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.find('%') != std::string_view::npos) {
          lines.push_back(fmt::format("Battery: {}", text::trim_unicode_space(line)));
          break;
        }
        // The last line has no newline, so the scan stops after checking it.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
      }
    }
  }
  if (kind == "all" || kind == "time") {
    std::vector<std::string> out_args = {"+%Y-%m-%d %H:%M:%S %Z"};
    // A section that fails to run adds no line; the other sections still report.
    auto out = co_await tool.command("date", std::move(out_args));
    if (out) lines.push_back(fmt::format("Time: {}", *out));
  }
  if (kind == "all" || kind == "wifi") {
    // Queries the interface named en0 only.
    std::vector<std::string> out_args = {"-getairportnetwork", "en0"};
    auto out = co_await tool.command("networksetup", std::move(out_args));
    if (out) {
      std::string_view network = text::trim_unicode_space(*out);
      constexpr std::string_view kPrefix = "Current Wi-Fi Network: ";
      // Strips the label the command prints, so only the network name remains.
      if (network.starts_with(kPrefix)) network.remove_prefix(kPrefix.size());
      lines.push_back(fmt::format("Wi-Fi: {}", network));
    }
  }
  // Reached when every requested section failed or the kind was unknown.
  if (lines.empty()) co_return std::string("Could not retrieve system info");
  co_return fmt::format("{}", fmt::join(lines, "\n"));
}

asio::awaitable<ToolResult> show_notification(const Tool& tool, std::optional<std::string> title,
                                              std::optional<std::string> message) {
  if (empty(message)) co_return fail("Message is required");
  // A missing title means "Quorl". Only the message is required.
  const std::string heading = title.value_or("Quorl");
  std::string script =
      fill(kNotificationScript, {escape_applescript(*message), escape_applescript(heading)});
  auto out = co_await tool.osascript(std::move(script));
  if (!out) co_return fail("Failed to show notification: {}", out.error());
  co_return fmt::format("Notification shown: {}", *message);
}

asio::awaitable<ToolResult> get_weather(const Tool& tool, std::optional<std::string> location) {
  // A weather endpoint set in the settings takes precedence; otherwise the endpoints come from
  // weather::Endpoints::from_settings.
  auto endpoints = tool.settings.weather.value_or(weather::Endpoints::from_settings());
  co_return co_await weather::get_weather(std::move(location), std::move(endpoints));
}

// A failure becomes empty text with the error message, and a success becomes its text with an
// empty error.
ToolAnswer answer(ToolResult outcome) {
  if (!outcome) return {"", std::move(outcome.error())};
  return {std::move(*outcome), ""};
}

// A tool's run, started from its arguments; an error is a reading error.
using ToolStart =
    std::function<Result<asio::awaitable<ToolResult>>(const Tool&, std::string_view arguments)>;

// A tool whose arguments are the record `type` with the fields `names`, in
// the order of the tool's parameters after its context. Every argument is
// read before anything runs; a tool without parameters reads none.
template <class... P>
ToolStart tool(asio::awaitable<ToolResult> (*run)(const Tool&, P...), std::string_view type = {},
               std::vector<std::string_view> names = {}) {
  // Names and parameters are counted when the table is built, so a mismatch throws
  // std::logic_error on the first call to tools(). It is never raised per request.
  if (names.size() != sizeof...(P)) {
    throw std::logic_error(fmt::format("the tool record {} names {} fields for {} parameters", type,
                                       names.size(), sizeof...(P)));
  }
  return [run, type, names](const Tool& context,
                            std::string_view arguments) -> Result<asio::awaitable<ToolResult>> {
    // Tools without parameters never look at the arguments text, so even text that is not JSON is
    // accepted for them.
    if constexpr (sizeof...(P) == 0) {
      return run(context);
    } else {
      // Arguments go through the strict parser and then the named record. The first failure
      // returns as a reading error, and the tool does not start.
      auto parsed = json::parse_strict(arguments);
      if (!parsed) return fail(parsed.error());
      auto record = json::Record::open(*parsed, type, names);
      if (!record) return fail(record.error());
      // The values come back in parameter order and are moved into the run call. The coroutine
      // starts only when execute_local_tool awaits it.
      auto values = record->get_all<P...>(names);
      if (!values) return fail(values.error());
      return std::apply([&](P&... v) { return run(context, std::move(v)...); }, *values);
    }
  };
}

const std::map<std::string_view, ToolStart>& tools() {
  // Built once, on the first call; C++ makes the initialisation of a function-local static happen
  // only once even across threads. The keys are the tool names the gateway sends.
  static const std::map<std::string_view, ToolStart> table = {
      {"open_url", tool(open_url, "OpenUrlArgs", {"url"})},
      {"open_maps", tool(open_maps, "OpenMapsArgs", {"query", "destination"})},
      {"open_application", tool(open_application, "OpenApplicationArgs", {"name"})},
      {"set_timer", tool(set_timer, "SetTimerArgs", {"minutes", "seconds", "label"})},
      {"get_volume", tool(get_volume)},
      {"set_volume", tool(set_volume, "SetVolumeArgs", {"level", "mute"})},
      {"lock_screen", tool(lock_screen)},
      {"toggle_dark_mode", tool(toggle_dark_mode)},
      {"get_clipboard", tool(get_clipboard)},
      {"media_control", tool(media_control, "MediaControlArgs", {"action"})},
      {"create_note", tool(create_note, "CreateNoteArgs", {"title", "body"})},
      {"search_notes", tool(search_notes, "SearchNotesArgs", {"query"})},
      {"list_reminders", tool(list_reminders, "ListRemindersArgs", {"list"})},
      {"create_reminder",
       tool(create_reminder, "CreateReminderArgs", {"name", "list", "due_date"})},
      {"get_system_info", tool(get_system_info, "GetSystemInfoArgs", {"info_type"})},
      {"show_notification", tool(show_notification, "ShowNotificationArgs", {"title", "message"})},
      {"get_weather", tool(get_weather, "GetWeatherArgs", {"location"})},
  };
  return table;
}

}  // namespace

// Puts a backslash before each backslash and each double quote, so the value can sit inside an
// AppleScript string literal: say "hi" becomes say \"hi\". Every other byte is copied as it is.
std::string escape_applescript(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string bounded(std::string_view text, std::size_t max_bytes) {
  // Text within the limit comes back whole.
  if (text.size() <= max_bytes) return std::string(text);
  // The text is cut at a UTF-8 boundary and the suffix is added after it, so the result can be
  // longer than max_bytes.
  return fmt::format("{}... (truncated)", text::truncate_utf8(text, max_bytes));
}

asio::awaitable<Result<std::string>> run_command(std::string program, std::vector<std::string> args,
                                                 std::chrono::milliseconds timeout) {
  co_return co_await run_program(std::move(program), std::move(args), timeout, false);
}

asio::awaitable<Result<std::string>> run_program(std::string program, std::vector<std::string> args,
                                                 std::chrono::milliseconds timeout,
                                                 bool leave_running) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  // The program name is also argv[0].
  argv.push_back(program);
  for (auto& a : args) argv.push_back(std::move(a));
  proc::Options options;
  options.capture_stdout = true;
  options.capture_stderr = true;
  options.timeout = timeout;
  options.leave_running = leave_running;
  // proc::run goes through runtime::run_blocking, and the lambda reads argv and options by
  // reference while it is awaited.
  auto outcome = co_await runtime::run_blocking([&] { return proc::run(argv, options); });
  if (!outcome) co_return fail("Failed to run {}: {}", program, outcome.error());
  // Checked before the timeout because a process left running may also have reached its wait
  // limit. An opener in that state counts as success with no output.
  if (outcome->still_running) co_return std::string();
  if (outcome->timed_out) co_return fail("{} timed out after {} s", program, seconds_text(timeout));
  // On failure the trimmed stderr, decoded as lossy UTF-8, becomes the error text.
  if (!outcome->success()) {
    const std::string err = text::decode_utf8_lossy(outcome->err);
    co_return fail("{} error: {}", program, text::trim_unicode_space(err));
  }
  const std::string out = text::decode_utf8_lossy(outcome->out);
  // Output is decoded as lossy UTF-8 and trimmed, so a trailing newline never reaches the answers.
  co_return std::string(text::trim_unicode_space(out));
}

asio::awaitable<Result<std::string>> run_osascript(std::string script,
                                                   std::chrono::milliseconds timeout) {
  // The whole script is passed as one -e argument.
  std::vector<std::string> args = {"-e", std::move(script)};
  co_return co_await run_command("osascript", std::move(args), timeout);
}

asio::awaitable<ToolAnswer> execute_local_tool(std::string tool_name, std::string arguments_json,
                                               ToolSettings settings) {
  // The tool name and arguments are logged through log::outside and log::user_text rather than
  // printed raw.
  QLOG_INFO(kTarget, "Executing local tool: {} with args: {}", log::outside(tool_name),
            log::user_text(kTarget, arguments_json));
  const auto& table = tools();
  const auto found = table.find(tool_name);
  // An unknown tool is answered with an error, and nothing runs.
  if (found == table.end()) {
    co_return ToolAnswer{"", fmt::format("Unknown local tool: {}", tool_name)};
  }
  // The context refers to this coroutine's own copy of settings, which lives until the awaited
  // tool finishes.
  const Tool context{settings};
  auto started = found->second(context, arguments_json);
  // A reading failure is answered with an "Invalid args" error before the tool runs.
  if (!started) co_return ToolAnswer{"", fmt::format("Invalid args: {}", started.error())};
  // The tool's coroutine runs here, on the caller's executor.
  ToolResult outcome = co_await std::move(*started);
  co_return answer(std::move(outcome));
}

}  // namespace quorl::gateway::local_tools

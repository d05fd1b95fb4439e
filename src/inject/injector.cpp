#include "inject/injector.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/display.hpp"
#include "core/log.hpp"
#include "focus/focus.hpp"
#include "focus/linux.hpp"
#include "inject/offer_watch.hpp"
#include "inject/programs.hpp"
#include "inject/x11_desk.hpp"

namespace quorl::inject::injector::linux_impl {
namespace {

constexpr const char* kTarget = "quorl::inject::injector::linux_impl";

using programs::Output;

// After a paste's last read of the text, how long no other read may begin
// before the old clipboard comes back.
constexpr std::chrono::milliseconds kReadQuiet{100};

// One injection at a time, from the clipboard save to its restore.
std::mutex injection_mutex;

std::once_flag method_once;
LinuxMethod chosen_method = LinuxMethod::XdoType;

Error failed(std::string message, std::string cause) {
  Error error(std::move(message));
  error.because(std::move(cause));
  return error;
}

using TimePoint = std::chrono::steady_clock::time_point;

// Whether the installed ydotool reads the text to type from a file or
// standard input ("--file -"): then the text stays out of the argument
// vector, which every local user can read while it types.
bool ydotool_reads_standard_input(const Timings& timings) {
  auto help = programs::run({"ydotool", "type", "--help"}, Output::Capture, timings.program_limit);
  if (!help) return false;
  return help->out.find("--file") != std::string::npos ||
         help->err.find("--file") != std::string::npos;
}

Outcome type_with_ydotool(std::string_view text, const Timings& timings) {
  const auto limit = timings.typing_base + timings.typing_per_byte * text.size();
  const bool from_stdin = ydotool_reads_standard_input(timings);
  auto run = from_stdin ? programs::run({"ydotool", "type", "--file", "-"}, Output::Capture, limit,
                                        std::string(text))
                        : programs::run({"ydotool", "type", "--", std::string(text)},
                                        Output::Capture, limit);
  if (!run) return std::unexpected(failed("Failed to run ydotool type", run.error()));
  if (!run->success()) {
    return std::unexpected(
        Error(fmt::format("ydotool type failed: {}", programs::error_output(*run, limit))));
  }
  QLOG_INFO(kTarget, "Injected {} characters via ydotool type", text.size());
  return {};
}

// The answer of the terminal detection of one paste: the paste waits for it
// a short while, the detection may finish after the paste has gone.
struct TerminalAnswer {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<bool> value;
};

void terminal_detection_thread(std::shared_ptr<TerminalAnswer> answer,
                               focus::linux::WalkLimits limits) {
  const auto role = focus::linux::detect_focused_role_linux(limits);
  const bool terminal = role && focus::is_terminal_role(*role);
  {
    std::lock_guard lock(answer->mutex);
    answer->value = terminal;
  }
  answer->ready.notify_all();
}

// Whether the focused element is a terminal: the hint, else the answer of
// the detection started for this paste, waited for a short while; no
// answer in time counts as a terminal.
bool is_terminal(std::optional<bool> hint, const std::shared_ptr<TerminalAnswer>& answer,
                 std::chrono::milliseconds wait) {
  if (hint) return *hint;
  std::unique_lock lock(answer->mutex);
  if (answer->ready.wait_for(lock, wait, [&] { return answer->value.has_value(); })) {
    return *answer->value;
  }
  QLOG_DEBUG(kTarget, "AT-SPI2 detection timed out, defaulting to ctrl+shift+v");
  return true;
}

std::shared_ptr<TerminalAnswer> detect_terminal(std::optional<bool> hint,
                                                const focus::linux::WalkLimits& limits) {
  if (hint) {
    QLOG_DEBUG(kTarget, "Using cached terminal hint: Some({})", *hint);
    return nullptr;
  }
  auto answer = std::make_shared<TerminalAnswer>();
  std::thread(terminal_detection_thread, answer, limits).detach();
  return answer;
}

// Typed with XTest, or pasted through the clipboard that Quorl then owns
// (X11); the paste chord is chosen only when the text is pasted.
Outcome type_with_xdo(std::string_view text, std::optional<bool> terminal_hint, TimePoint start_at,
                      const Timings& timings) {
  const auto answer = detect_terminal(terminal_hint, timings.detection);
  const auto chord = [&] {
    return is_terminal(terminal_hint, answer, timings.terminal_answer) ? x11::Chord::Terminal
                                                                       : x11::Chord::Plain;
  };
  auto way = x11::Desk::process().inject(text, chord, start_at);
  if (!way) return std::unexpected(Error(std::move(way.error())));
  QLOG_INFO(kTarget, "Injected {} characters via {}", text.size(),
            *way == x11::Way::Pasted ? "X11 clipboard paste" : "XTest");
  return {};
}

Outcome paste(std::string_view text, std::optional<bool> terminal_hint, const Timings& timings,
              TimePoint start_at) {
  QLOG_DEBUG(kTarget, "Wayland clipboard injection starting for {} bytes", text.size());

  std::shared_ptr<TerminalAnswer> answer = detect_terminal(terminal_hint, timings.detection);

  QLOG_DEBUG(kTarget, "Saving current clipboard...");
  std::optional<std::string> saved;
  if (auto old =
          programs::run({"wl-paste", "--no-newline"}, Output::Capture, timings.program_limit);
      old && old->success()) {
    saved = std::move(old->out);
  }
  QLOG_DEBUG(kTarget, "Old clipboard saved: {} bytes", saved ? saved->size() : 0);

  QLOG_DEBUG(kTarget, "Setting clipboard to new text...");
  const auto buffers_before = saved ? offer::buffers() : std::set<std::string>{};
  {
    auto set =
        programs::run({"wl-copy"}, Output::Discard, timings.program_limit, std::string(text));
    if (!set) return std::unexpected(failed("Failed to spawn wl-copy", set.error()));
    // Pressing the chord now would paste whatever the clipboard held before.
    if (!set->success()) {
      return std::unexpected(
          failed("wl-copy failed", programs::describe_failure(*set, timings.program_limit)));
    }
  }
  QLOG_DEBUG(kTarget, "Clipboard set successfully");
  // With something to put back, the old clipboard returns as soon as the
  // window has read the text, which stays offered until then.
  auto watch = saved ? offer::Watch::find(buffers_before, text) : std::nullopt;

  QLOG_DEBUG(kTarget, "Waiting {}ms for clipboard to settle...", timings.settle.count());
  std::this_thread::sleep_until(
      std::max(std::chrono::steady_clock::now() + timings.settle, start_at));

  const bool terminal = is_terminal(terminal_hint, answer, timings.terminal_answer);
  answer.reset();
  const std::string chord = terminal ? "ctrl+shift+v" : "ctrl+v";

  QLOG_DEBUG(kTarget, "Simulating {} via ydotool...", chord);
  if (watch) watch->arm();
  {
    auto key = programs::run({"ydotool", "key", chord}, Output::Capture, timings.program_limit);
    if (!key) return std::unexpected(failed("Failed to run ydotool key", key.error()));
    if (!key->success()) {
      return std::unexpected(Error(fmt::format(
          "ydotool key failed: {}", programs::error_output(*key, timings.program_limit))));
    }
  }
  QLOG_DEBUG(kTarget, "{} simulation complete", chord);
  const auto pressed = std::chrono::steady_clock::now();
  const auto restore_at = pressed + timings.after_chord + timings.before_restore;
  const bool served = watch && watch->served_by(restore_at);
  // A window may read the text twice for one paste (a browser, then its
  // page): the old clipboard comes back once the reads have stopped.
  if (served) watch->quiet_for(kReadQuiet, restore_at);
  if (!served) {
    QLOG_DEBUG(kTarget, "Waiting {}ms for key events to be processed...",
               timings.after_chord.count());
    std::this_thread::sleep_until(pressed + timings.after_chord);
  }
  QLOG_INFO(kTarget, "Injected {} characters via Wayland clipboard paste", text.size());

  if (!saved) return {};
  if (served) {
    QLOG_DEBUG(kTarget, "The window read the text: restoring old clipboard now");
  } else {
    QLOG_DEBUG(kTarget, "Waiting {}ms before restoring old clipboard...",
               timings.before_restore.count());
    std::this_thread::sleep_until(restore_at);
  }
  QLOG_DEBUG(kTarget, "Restoring old clipboard...");
  auto restore =
      programs::run({"wl-copy"}, Output::Discard, timings.program_limit, std::move(*saved));
  if (!restore)
    return std::unexpected(failed("Failed to spawn wl-copy for restore", restore.error()));
  QLOG_DEBUG(kTarget, "Clipboard restored");
  return {};
}

Outcome inject_unlocked(LinuxMethod method, std::string_view text,
                        std::optional<bool> terminal_hint, const Timings& timings,
                        TimePoint start_at) {
  switch (method) {
    case LinuxMethod::WaylandClipboard:
      return paste(text, terminal_hint, timings, start_at);
    case LinuxMethod::YdotoolType:
      std::this_thread::sleep_until(start_at);
      return type_with_ydotool(text, timings);
    case LinuxMethod::XdoType:
      break;
  }
  return type_with_xdo(text, terminal_hint, start_at, timings);
}

}  // namespace

std::string_view method_name(LinuxMethod method) {
  switch (method) {
    case LinuxMethod::WaylandClipboard:
      return "WaylandClipboard";
    case LinuxMethod::YdotoolType:
      return "YdotoolType";
    case LinuxMethod::XdoType:
      break;
  }
  return "XdoType";
}

LinuxMethod detect_method() {
  LinuxMethod method = LinuxMethod::XdoType;
  if (display::is_wayland() && programs::available("ydotool")) {
    // Both lookups always run.
    const bool copy = programs::available("wl-copy");
    const bool paste = programs::available("wl-paste");
    method = copy && paste ? LinuxMethod::WaylandClipboard : LinuxMethod::YdotoolType;
  }
  QLOG_INFO(kTarget, "Linux injection method: {}", method_name(method));
  return method;
}

LinuxMethod linux_method() {
  std::call_once(method_once, [] { chosen_method = detect_method(); });
  return chosen_method;
}

Outcome type_text(std::string_view text, std::optional<bool> terminal_hint, TimePoint start_at) {
  return type_text_with(linux_method(), text, terminal_hint, {}, start_at);
}

Outcome type_text_with(LinuxMethod method, std::string_view text, std::optional<bool> terminal_hint,
                       const Timings& timings, TimePoint start_at) {
  std::lock_guard lock(injection_mutex);
  return inject_unlocked(method, text, terminal_hint, timings, start_at);
}

Outcome inject_via_wayland_clipboard(std::string_view text, std::optional<bool> terminal_hint,
                                     const Timings& timings) {
  std::lock_guard lock(injection_mutex);
  return paste(text, terminal_hint, timings, {});
}

}  // namespace quorl::inject::injector::linux_impl

#include "inject/injector.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "core/c_ptr.hpp"
#include "core/display.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "focus/atspi_walk.hpp"
#include "focus/focus.hpp"
#include "inject/clipboard.hpp"
#include "inject/data_control.hpp"
#include "inject/offer_watch.hpp"
#include "inject/programs.hpp"
#include "inject/terminals.hpp"
#include "inject/wayland_window.hpp"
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

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// What the log counts: characters, not bytes (a UTF-8 byte that does not
// continue a character starts one).
std::size_t character_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Whether the installed ydotool reads the text to type from a file or
// standard input ("--file -"): then the text stays out of the argument
// vector, which every local user can read while it types.
bool ydotool_reads_standard_input(const Timings& timings) {
  auto help = programs::run({"ydotool", "type", "--help"}, Output::Capture, timings.program_limit);
  if (!help) return false;
  return help->out.find("--file") != std::string::npos ||
         help->err.find("--file") != std::string::npos;
}

// Types with a program that types key by key: `tool` names it in the log
// and its errors ("ydotool type", "wtype"); `input`, when given, is the text
// on its standard input.
Outcome type_with_program(const std::vector<std::string>& argv, std::optional<std::string> input,
                          std::string_view tool, std::string_view text, const Timings& timings) {
  const auto limit = timings.typing_base + timings.typing_per_byte * text.size();
  auto run = programs::run(argv, Output::Capture, limit, std::move(input));
  if (!run) return std::unexpected(failed(fmt::format("Failed to run {}", tool), run.error()));
  if (!run->success()) {
    return std::unexpected(
        Error(fmt::format("{} failed: {}", tool, programs::error_output(*run, limit))));
  }
  QLOG_INFO(kTarget, "Injected {} characters via {}", character_count(text), tool);
  return {};
}

Outcome type_with_ydotool(std::string_view text, const Timings& timings) {
  if (ydotool_reads_standard_input(timings)) {
    return type_with_program({"ydotool", "type", "--file", "-"}, std::string(text), "ydotool type",
                             text, timings);
  }
  return type_with_program({"ydotool", "type", "--", std::string(text)}, std::nullopt,
                           "ydotool type", text, timings);
}

Outcome type_with_wtype(std::string_view text, const Timings& timings) {
  // "-": the text comes on standard input, in no argument vector.
  return type_with_program({"wtype", "-"}, std::string(text), "wtype", text, timings);
}

// Under Wayland XTest reaches XWayland windows only: typed at a native
// window, the text would be lost while the log said it was in.
Outcome type_into_xwayland(std::string_view text, std::optional<bool> terminal_hint,
                           TimePoint start_at, const Timings& timings);

// The answer of the terminal detection of one paste: the paste waits for it
// a short while, the detection may finish after the paste has gone.
struct TerminalAnswer {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<bool> value;
  bool found = false;  // the accessibility bus named a focused element
};

void terminal_detection_thread(std::shared_ptr<TerminalAnswer> answer,
                               focus::linux::WalkLimits limits) {
  const auto role = focus::linux::detect_focused_role_linux(limits);
  const bool terminal = role && focus::is_terminal_role(*role);
  {
    std::lock_guard lock(answer->mutex);
    answer->value = terminal;
    answer->found = role.has_value();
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

// The characters of a text that every window keeps as they are: line
// breaks, tabs and blanks may arrive as other blanks or not at all (a
// one-line entry), control characters are never typed, and an embedded
// object shows as U+FFFC.
std::u32string kept_characters(std::u32string_view points) {
  std::u32string out;
  out.reserve(points.size());
  for (const char32_t c : points) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0xFFFC || text::is_unicode_space(c)) continue;
    out.push_back(c);
  }
  return out;
}

// Whether what the element shows before its caret ends with the text.
bool shows(const focus::linux::TextBeforeCaret& seen, const std::u32string& wanted) {
  const auto points = text::decode_utf8(seen.text);
  return points && kept_characters(*points).ends_with(wanted);
}

// Whether the element's own text is to tell when the text is in. A
// terminal shows what its program echoes, a password field hides what it
// holds, and a window or frame is no text element at all. GTK inserts a key
// and a paste's answer while it handles them, before it answers the round
// trip sent after them: its answer already means the text is in, and
// asking would only cost a trip through its main loop. For all these the
// window's answer stays the end.
bool reads_back(const focus::linux::FocusedText& element) {
  const std::string& role = element.role();
  return !focus::is_terminal_role(role) && !focus::is_container_role(role) &&
         !text::ascii_iequals(role, "password text") &&
         !text::ascii_iequals(element.toolkit(), "gtk");
}

using Cancellable = CPtr<GCancellable, g_object_unref>;

// How much of the text's end the element is to show.
constexpr std::size_t kTailCharacters = 200;

// The focused element of one X11 injection, looked for on a thread of its
// own while the first key waits for the focus to settle: whether it is a
// terminal, for the paste chord, and its text. Some windows answer the last key's round trip, or
// the paste's request, before they insert the text (Chromium's browser process answers for its
// page): the injection then ends once the element shows the text, within a
// short limit.
class Arrival {
 public:
  Arrival(std::string_view text, std::optional<bool> hint, const Timings& timings)
      : hint_(hint), timings_(timings), stop_(g_cancellable_new()) {
    if (auto points = text::decode_utf8(text)) {
      // Its end: a text arrives in order, and one read of a long text costs
      // the window as much as it costs us.
      std::size_t from = points->size();
      for (std::size_t kept = 0; from > 0 && kept < kTailCharacters; --from) {
        if (!kept_characters(std::u32string_view(*points).substr(from - 1, 1)).empty()) ++kept;
      }
      const std::u32string_view tail = std::u32string_view(*points).substr(from);
      wanted_ = kept_characters(tail);
      // Room for a window that shows a blank or a line break as several.
      window_ = tail.size() + tail.size() / 4 + 16;
    }
    if (hint) QLOG_DEBUG(kTarget, "Using cached terminal hint: Some({})", *hint);
    if (hint == true) {
      // Nothing to look for: the chord is known, and a terminal's text
      // tells nothing.
      searched_ = true;
      return;
    }
    thread_ = std::thread([this] { search(); });
  }
  ~Arrival() {
    g_cancellable_cancel(stop_.get());
    if (thread_.joinable()) thread_.join();
  }
  Arrival(const Arrival&) = delete;
  Arrival& operator=(const Arrival&) = delete;

  // The paste chord of a window the table of terminals does not know: a
  // terminal's Ctrl+Shift+V, a text field's Ctrl+V, from the hint, else
  // from the detection's answer, waited for a short while. A focused element
  // that is neither is no place to press a chord whose meaning is unknown:
  // the text is typed. Without an answer in time, a "not a terminal" hint
  // stands for a text field (the session's own check found one).
  terminals::Paste chord() {
    using terminals::Paste;
    if (hint_ == true) return Paste::CtrlShiftV;
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timings_.terminal_answer, [&] { return role_.has_value(); })) {
      QLOG_DEBUG(kTarget, "AT-SPI2 detection timed out: {}",
                 hint_ == false ? "pasting with ctrl+v" : "the text is typed");
      return hint_ == false ? Paste::CtrlV : Paste::Type;
    }
    if (focus::is_terminal_role(*role_)) return Paste::CtrlShiftV;
    if (focus::is_editable_role(*role_)) return Paste::CtrlV;
    QLOG_DEBUG(kTarget, "The focused element ('{}') is no known text field: the text is typed",
               *role_);
    return Paste::Type;
  }

  // Once the window has answered after the text: until its focused element
  // shows the text, where it can tell.
  void confirm() {
    if (hint_ == true) {
      QLOG_DEBUG(kTarget, "The window's answer stands for a terminal");
      return;
    }
    const auto answered = Clock::now();
    const auto deadline = answered + timings_.arrival_limit;
    std::unique_lock lock(mutex_);
    if (!ready_.wait_until(lock, deadline, [&] { return searched_; })) {
      QLOG_DEBUG(kTarget,
                 "The focused element was not found within {} ms: the window's answer "
                 "stands",
                 timings_.arrival_limit.count());
      return;
    }
    lock.unlock();
    if (!element_) {
      QLOG_DEBUG(kTarget, "No focused element to read back: the window's answer stands");
      return;
    }
    if (wanted_.empty() || !reads_back(*element_)) {
      QLOG_DEBUG(kTarget, "The window's answer stands for its {} ({})", element_->role(),
                 element_->toolkit());
      return;
    }
    // Read once, a later read that fails is one cut short by the limit.
    bool readable = false;
    while (Clock::now() < deadline) {
      auto seen = element_->read(window_, deadline);
      if (!seen && !readable) {
        QLOG_DEBUG(kTarget, "The focused element's text cannot be read back: {}", seen.error());
        return;
      }
      readable = true;
      if (seen && shows(*seen, wanted_)) {
        QLOG_DEBUG(
            kTarget, "The focused element showed the text {} ms after the window's answer",
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - answered).count());
        return;
      }
      std::this_thread::sleep_until(std::min(Clock::now() + timings_.arrival_poll, deadline));
    }
    QLOG_DEBUG(kTarget, "The focused element did not show the text within {} ms",
               timings_.arrival_limit.count());
  }

 private:
  void search() {
    auto found = focus::linux::FocusedText::find(timings_.detection, stop_.get());
    {
      std::lock_guard lock(mutex_);
      role_ = found ? found->role() : std::string();
      element_ = std::move(found);
      searched_ = true;
    }
    ready_.notify_all();
  }

  const std::optional<bool> hint_;
  const Timings& timings_;
  std::u32string wanted_;
  std::size_t window_ = 0;
  Cancellable stop_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<std::string> role_;  // empty: nothing focused
  bool searched_ = false;
  // Set once, with searched_; read without the lock after.
  std::optional<focus::linux::FocusedText> element_;
  std::thread thread_;  // last: starts once the members above exist
};

// Typed with XTest, or pasted through the clipboard that Quorl then owns
// (X11); the paste chord is chosen only when the text is pasted.
Outcome type_with_xdo(std::string_view text, std::optional<bool> terminal_hint, TimePoint start_at,
                      const Timings& timings) {
  Arrival arrival(text, terminal_hint, timings);
  const auto chord = [&] { return arrival.chord(); };
  auto way = x11::Desk::process().inject(text, chord, start_at);
  if (!way) return std::unexpected(Error(std::move(way.error())));
  arrival.confirm();
  QLOG_INFO(kTarget, "Injected {} characters via {}", character_count(text),
            *way == x11::Way::Pasted ? "X11 clipboard paste" : "XTest");
  return {};
}

using clipboard::WaylandOffer;

// Puts the saved form back, and says so only once the clipboard holds it.
Outcome restore_clipboard(const WaylandOffer& saved, const Timings& timings) {
  QLOG_DEBUG(kTarget, "Restoring old clipboard...");
  if (saved.nothing) {
    // wl-copy --clear ends once the compositor has no selection.
    auto clear = programs::run({"wl-copy", "--clear"}, Output::Discard, timings.program_limit);
    if (!clear || !clear->success()) {
      QLOG_WARN(kTarget, "The clipboard, empty before, could not be emptied again");
      return {};
    }
    auto listed =
        programs::run({"wl-paste", "--list-types"}, Output::Capture, timings.program_limit);
    if (!listed || listed->success() || listed->timed_out) {
      QLOG_WARN(kTarget, "The clipboard, empty before, still holds something after its restore");
      return {};
    }
    QLOG_DEBUG(kTarget, "Clipboard restored (empty, as it was)");
    return {};
  }
  auto restore = clipboard::put_back_wayland_offer(saved, timings.program_limit);
  if (!restore)
    return std::unexpected(failed("Failed to spawn wl-copy for restore", restore.error()));
  if (!restore->success()) {
    QLOG_WARN(kTarget, "The old clipboard could not be put back: wl-copy {}",
              programs::describe_failure(*restore, timings.program_limit));
    return {};
  }
  if (!clipboard::holds_wayland_offer(saved, timings.program_limit)) {
    QLOG_WARN(kTarget, "The clipboard does not hold the old content after its restore");
    return {};
  }
  QLOG_DEBUG(kTarget, "Clipboard restored");
  return {};
}

// The focused window, where the compositor names it (its app_id): how it
// pastes (a terminal without accessibility, foot, kitty, Alacritty, is
// known by name alone) and whether it is one of Quorl's own windows, which
// are never a paste's target.
struct FocusedWindow {
  terminals::Paste how = terminals::Paste::Unknown;
  bool own = false;
  // A compositor that could name the focused window did not: KWin, which
  // lists its windows only to programs whose desktop entry asks for it, to
  // this one, or a compositor that did not answer in time.
  bool unnamed = false;
};

FocusedWindow focused_window(const Timings& timings) {
  auto desktop = wayland::look(timings.window_look);
  if (!desktop) {
    QLOG_DEBUG(kTarget, "The compositor cannot be asked for the focused window: {}",
               desktop.error());
    return {terminals::Paste::Unknown, false, desktop.error() != wayland::kNoCompositor};
  }
  if (!desktop->lists_toplevels) {
    QLOG_DEBUG(kTarget, "The compositor does not list its windows");
    return {terminals::Paste::Unknown, false, wayland::is_kwin(*desktop)};
  }
  if (!desktop->active_app_id) {
    QLOG_DEBUG(kTarget, "The compositor names no focused window");
    return {};
  }
  const terminals::WindowIdentity window = wayland::active_window(*desktop);
  // GTK names our windows after the program; KWin also says whose they are.
  const char* own = g_get_prgname();
  if ((own != nullptr && window.app_id == own) || desktop->active_pid == ::getpid()) {
    return {terminals::Paste::Unknown, true};
  }
  const auto how = terminals::paste_for(window);
  QLOG_DEBUG(kTarget, "The focused window is \"{}\": {}", window.app_id,
             terminals::paste_name(how));
  return {how, false};
}

// The chord that pastes into the focused element: Ctrl+Shift+V in a
// terminal, else Ctrl+V; none where the text is to be typed instead.
std::optional<std::string> paste_chord(std::optional<bool> hint,
                                       std::shared_ptr<TerminalAnswer>& answer,
                                       const Timings& timings, bool unnamed) {
  const bool terminal = is_terminal(hint, answer, timings.terminal_answer);
  // Where neither the compositor (KWin to a program its entries do not
  // grant, or one too busy to answer) nor the accessibility bus says what
  // has the keyboard, it may well be a terminal without accessibility
  // (Konsole: Qt programs tell the bus nothing without a screen reader),
  // where Ctrl+V would be a ^V to its program. The text is typed, which
  // every window takes.
  bool unknown = false;
  if (!hint && unnamed && answer) {
    std::lock_guard lock(answer->mutex);
    unknown = answer->value.has_value() && !answer->found;
  }
  answer.reset();
  if (unknown) {
    QLOG_DEBUG(kTarget, "Nothing names the focused window: typing the text instead of a chord");
    return std::nullopt;
  }
  return terminal ? "ctrl+shift+v" : "ctrl+v";
}

Outcome press_chord(const std::string& chord, const Timings& timings) {
  QLOG_DEBUG(kTarget, "Simulating {} via ydotool...", chord);
  auto key = programs::run(tools::ydotool_chord(chord), Output::Capture, timings.program_limit);
  if (!key) return std::unexpected(failed("Failed to run ydotool key", key.error()));
  if (!key->success()) {
    return std::unexpected(Error(fmt::format("ydotool key failed: {}",
                                             programs::error_output(*key, timings.program_limit))));
  }
  QLOG_DEBUG(kTarget, "{} simulation complete", chord);
  return {};
}

// Types the text where no chord is safe, then puts the old clipboard back.
Outcome type_then(std::string_view text, const Timings& timings,
                  const std::function<Outcome()>& put_back) {
  Outcome typed = type_with_ydotool(text, timings);
  Outcome back = put_back();
  return typed ? back : typed;
}

// The form the log sizes a clipboard by: its text, else its first form.
std::size_t main_form_size(const data_control::Content& content) {
  if (auto text = content.text()) return text->size();
  return content.forms.empty() ? 0 : content.forms.front().bytes.size();
}

// Puts the saved clipboard back through Quorl's own offer, and says so only
// once the compositor's clipboard reads back as what the user had.
Outcome restore_served(data_control::Clipboard& own, const data_control::Content& saved,
                       const Timings& timings) {
  QLOG_DEBUG(kTarget, "Restoring old clipboard...");
  const auto deadline = Clock::now() + timings.program_limit;
  if (auto back = own.offer(saved, deadline); !back) {
    QLOG_WARN(kTarget, "The old clipboard could not be put back: {}", back.error());
    return {};
  }
  if (!own.holds(saved, deadline)) {
    QLOG_WARN(kTarget, "The clipboard does not hold the old content after its restore");
    return {};
  }
  if (saved.nothing()) {
    QLOG_DEBUG(kTarget, "Clipboard restored (empty, as it was)");
  } else {
    QLOG_DEBUG(kTarget, "Clipboard restored");
  }
  return {};
}

// The paste with the text served by Quorl: the old clipboard comes back
// once every read the chord started has taken the whole text and seen its
// end, and no other has begun for a moment, or at the latest when the
// program limit is up. A window that asks for nothing within the read_begin
// wait gets the old clipboard back after it.
Outcome paste_served(data_control::Clipboard& own, std::string_view text,
                     std::optional<bool> terminal_hint, std::shared_ptr<TerminalAnswer>& answer,
                     bool unnamed, const Timings& timings, TimePoint start_at) {
  QLOG_DEBUG(kTarget, "Saving current clipboard...");
  auto saved = own.save(Clock::now() + timings.program_limit);
  if (saved) {
    QLOG_DEBUG(kTarget, "Old clipboard saved: {} bytes", main_form_size(*saved));
    QLOG_DEBUG(kTarget, "It offered {} forms", saved->forms.size());
  } else {
    QLOG_WARN(kTarget, "The clipboard cannot be saved ({}): it is not put back", saved.error());
  }
  const auto put_back = [&]() -> Outcome {
    if (!saved) return {};
    return restore_served(own, *saved, timings);
  };
  QLOG_DEBUG(kTarget, "Setting clipboard to new text...");
  auto offered = own.offer(data_control::text_content(text), Clock::now() + timings.program_limit);
  if (!offered) {
    // It may still become the clipboard late.
    (void)put_back();
    return std::unexpected(failed("The text could not be put on the clipboard", offered.error()));
  }
  QLOG_DEBUG(kTarget, "Clipboard set successfully");
  std::this_thread::sleep_until(start_at);
  const auto chord = paste_chord(terminal_hint, answer, timings, unnamed);
  if (!chord) return type_then(text, timings, put_back);
  own.arm(*offered);
  if (auto pressed = press_chord(*chord, timings); !pressed) {
    (void)put_back();
    return pressed;
  }
  const auto pressed_at = Clock::now();
  switch (own.taken(*offered, pressed_at + timings.read_begin, kReadQuiet,
                    pressed_at + timings.program_limit)) {
    case data_control::Taken::Whole:
      QLOG_DEBUG(kTarget, "The window read the text: restoring old clipboard now");
      break;
    case data_control::Taken::Unfinished:
      QLOG_WARN(kTarget, "The window had not read all of the text within {} ms",
                timings.program_limit.count());
      break;
    case data_control::Taken::Never:
      QLOG_DEBUG(kTarget, "No window asked for the text within {} ms", timings.read_begin.count());
      break;
  }
  QLOG_INFO(kTarget, "Injected {} characters via Wayland clipboard paste", character_count(text));
  return put_back();
}

// The paste with the text served by wl-copy.
Outcome paste_through_wl_copy(std::string_view text, std::optional<bool> terminal_hint,
                              std::shared_ptr<TerminalAnswer>& answer, bool unnamed,
                              const Timings& timings, TimePoint start_at) {
  QLOG_DEBUG(kTarget, "Saving current clipboard...");
  const std::optional<WaylandOffer> saved = clipboard::save_wayland_offer(timings.program_limit);
  QLOG_DEBUG(kTarget, "Old clipboard saved: {} bytes", saved ? saved->bytes.size() : 0);

  QLOG_DEBUG(kTarget, "Setting clipboard to new text...");
  const auto buffers_before = saved ? offer::buffers() : std::set<std::string>{};
  {
    auto set = programs::run({"wl-copy", "--type", clipboard::kWaylandTextType}, Output::Discard,
                             timings.program_limit, std::string(text));
    if (!set) return std::unexpected(failed("Failed to spawn wl-copy", set.error()));
    // Pressing the chord now would paste whatever the clipboard held before.
    if (!set->success()) {
      return std::unexpected(
          failed("wl-copy failed", programs::describe_failure(*set, timings.program_limit)));
    }
  }
  // wl-copy ends once the compositor has the new selection: a paste from
  // here on gets the text, with no wait.
  QLOG_DEBUG(kTarget, "Clipboard set successfully");
  // From here every way out puts the old clipboard back.
  const auto put_back = [&]() -> Outcome {
    if (!saved) return {};
    return restore_clipboard(*saved, timings);
  };
  // With something to put back, the old clipboard returns as soon as the
  // window has read the text, which stays offered until then.
  auto watch = saved ? offer::Watch::find(buffers_before, text) : std::nullopt;
  std::this_thread::sleep_until(start_at);

  const auto chord = paste_chord(terminal_hint, answer, timings, unnamed);
  if (!chord) return type_then(text, timings, put_back);
  if (watch) watch->arm();
  if (auto pressed = press_chord(*chord, timings); !pressed) {
    (void)put_back();
    return pressed;
  }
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
  QLOG_INFO(kTarget, "Injected {} characters via Wayland clipboard paste", character_count(text));

  if (!saved) return {};
  if (served) {
    QLOG_DEBUG(kTarget, "The window read the text: restoring old clipboard now");
  } else {
    QLOG_DEBUG(kTarget, "Waiting {}ms before restoring old clipboard...",
               timings.before_restore.count());
    std::this_thread::sleep_until(restore_at);
  }
  return put_back();
}

Outcome paste(std::string_view text, std::optional<bool> terminal_hint, const Timings& timings,
              TimePoint start_at) {
  QLOG_DEBUG(kTarget, "Wayland clipboard injection starting for {} characters",
             character_count(text));

  const FocusedWindow focused = focused_window(timings);
  if (focused.own) {
    // Nothing is pressed and the clipboard is untouched: the caller shows
    // the text where the user can take it.
    return std::unexpected(
        Error("The focused window is Quorl's own: the text is not pasted there"));
  }
  switch (focused.how) {
    case terminals::Paste::CtrlShiftV:
      terminal_hint = true;
      break;
    case terminals::Paste::CtrlV:
      terminal_hint = false;
      break;
    case terminals::Paste::Type:
    case terminals::Paste::ShiftInsert:
      // No chord of the clipboard's is safe there (Shift+Insert would read
      // the primary selection): the text is typed, the clipboard untouched.
      std::this_thread::sleep_until(start_at);
      return type_with_ydotool(text, timings);
    case terminals::Paste::Unknown:
      break;
  }
  std::shared_ptr<TerminalAnswer> answer = detect_terminal(terminal_hint, timings.detection);
  // Where the compositor lets Quorl serve the clipboard itself, it knows
  // when the window has read the text; elsewhere wl-copy serves it.
  const auto own = timings.serve_clipboard ? data_control::Clipboard::process() : nullptr;
  if (own) {
    return paste_served(*own, text, terminal_hint, answer, focused.unnamed, timings, start_at);
  }
  return paste_through_wl_copy(text, terminal_hint, answer, focused.unnamed, timings, start_at);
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
    case LinuxMethod::WtypeType:
      std::this_thread::sleep_until(start_at);
      return type_with_wtype(text, timings);
    case LinuxMethod::XdoType:
      break;
  }
  if (display::is_wayland()) return type_into_xwayland(text, terminal_hint, start_at, timings);
  return type_with_xdo(text, terminal_hint, start_at, timings);
}

Outcome type_into_xwayland(std::string_view text, std::optional<bool> terminal_hint,
                           TimePoint start_at, const Timings& timings) {
  std::this_thread::sleep_until(start_at);
  if (tools::x_window_focused()) return type_with_xdo(text, terminal_hint, {}, timings);
  Error error("No typing tool reaches the focused Wayland window");
  const std::string advice = tools::probe_wayland().advice();
  error.because(advice.empty() ? "XTest reaches XWayland windows only" : advice);
  QLOG_WARN(kTarget, "{}", error.render());
  return std::unexpected(std::move(error));
}

}  // namespace

std::string_view method_name(LinuxMethod method) {
  switch (method) {
    case LinuxMethod::WaylandClipboard:
      return "WaylandClipboard";
    case LinuxMethod::YdotoolType:
      return "YdotoolType";
    case LinuxMethod::WtypeType:
      return "WtypeType";
    case LinuxMethod::XdoType:
      break;
  }
  return "XdoType";
}

LinuxMethod detect_method(const tools::Places& places) {
  LinuxMethod method = LinuxMethod::XdoType;
  if (display::is_wayland()) {
    const tools::Wayland found = tools::probe_wayland(places);
    tools::remember_generation(found.ydotool.generation);
    const std::string way = found.way();
    if (way == "paste") {
      method = LinuxMethod::WaylandClipboard;
    } else if (way == "ydotool") {
      method = LinuxMethod::YdotoolType;
    } else if (way == "wtype") {
      method = LinuxMethod::WtypeType;
    }
    if (found.ydotool.usable()) {
      QLOG_INFO(kTarget, "ydotool {}: can press keys", found.ydotool.version);
    } else if (found.ydotool.installed) {
      QLOG_WARN(kTarget, "{}", found.ydotool.problem());
    }
    if (const std::string advice = found.advice(); !advice.empty()) {
      QLOG_WARN(kTarget, "{}", advice);
    }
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

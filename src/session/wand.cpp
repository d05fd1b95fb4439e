#include "session/wand.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "session/screen_context.hpp"

namespace quorl::session {

// The jobs handed to the blocking pool and awaited values used as
// conditions are named locals here: see "g++ 12 and coroutines" in
// docs/architecture.md.

namespace {

constexpr const char* kLog = "quorl";
using Clock = std::chrono::steady_clock;

using Jpeg = Result<std::vector<std::uint8_t>>;
using ShotChannel = runtime::OneShot<Jpeg>;

asio::awaitable<void> screenshot_job(std::shared_ptr<Screenshot> screenshot,
                                     std::shared_ptr<ShotChannel> out) {
  // Handed back through a record of its own: with a value-returning job
  // g++ 12 at -O2 wrongly reports a free of a stack object.
  auto taken = std::make_shared<Jpeg>(fail("not taken"));
  auto job = [screenshot, taken] { *taken = screenshot->capture_full_screen(); };
  co_await runtime::run_blocking(std::move(job));
  out->send(std::move(*taken));
}

asio::awaitable<std::vector<std::uint8_t>> screenshot_result(std::shared_ptr<ShotChannel> shot) {
  std::optional<Jpeg> jpeg = co_await shot->receive();
  if (!jpeg) {
    QLOG_WARN(kLog, "Screenshot task panicked: {}", "no result");
    co_return std::vector<std::uint8_t>{};
  }
  if (!*jpeg) {
    QLOG_WARN(kLog, "Screenshot capture failed: {}", jpeg->error());
    co_return std::vector<std::uint8_t>{};
  }
  QLOG_INFO(kLog, "Screenshot captured: {} bytes", (*jpeg)->size());
  co_return std::move(**jpeg);
}

// Whether the focus check found a terminal, waited for a while; no answer
// counts as a terminal.
asio::awaitable<bool> focused_terminal(WandSteps& steps, const SessionTicket& ticket,
                                       const WandTimings& timings) {
  const auto give_up = Clock::now() + timings.terminal_answer;
  while (!ticket->focus_done.fired() && Clock::now() < give_up) {
    co_await runtime::sleep_for(std::chrono::milliseconds(10));
  }
  const std::optional<bool> hint = steps.terminal_hint(ticket);
  if (!hint) QLOG_DEBUG(kLog, "No terminal hint from the focus check, taking it for a terminal");
  co_return hint.value_or(true);
}

// The copy chord with the user's clipboard saved before and put back after.
asio::awaitable<std::string> copy_through_clipboard(WandSteps& steps, const SessionTicket& ticket,
                                                    const WandTimings& timings) {
  auto selection = steps.selection();
  const bool terminal = co_await focused_terminal(steps, ticket, timings);
  if (terminal) {
    // A terminal always offers its selection as the primary one, so there
    // is nothing selected to copy; and any copy chord pressed while the
    // wand key (Alt) is held reaches the program as ESC Ctrl+C.
    QLOG_INFO(kLog, "The focused terminal has no selection: nothing to copy");
    co_return std::string();
  }

  // The user's clipboard, every form of it, comes back after the copy; one
  // that cannot be kept is not given up for a copy.
  auto save = [selection] { return selection->save_clipboard(); };
  Result<std::shared_ptr<const SavedClipboard>> saved = co_await runtime::run_blocking(save);
  if (!saved) {
    QLOG_WARN(kLog, "The clipboard cannot be saved ({}): nothing is copied", saved.error());
    co_return std::string();
  }
  auto clear = [selection] { selection->clear_clipboard(); };
  co_await runtime::run_blocking(clear);

  std::string text;
  auto copy = [selection] { return selection->copy_selection(); };
  Status copied = co_await runtime::run_blocking(std::move(copy));
  if (!copied) {
    // Whatever the clipboard holds now is not the selection.
    QLOG_ERROR(kLog, "Failed to copy selection: {}", copied.error());
  } else {
    co_await runtime::sleep_for(timings.copy_settle);
    auto read = [selection] { return selection->read_clipboard(); };
    Result<std::string> copied_text = co_await runtime::run_blocking(read);
    if (copied_text) text = std::move(*copied_text);
  }

  std::shared_ptr<const SavedClipboard> previous = std::move(*saved);
  auto restore = [selection, previous] { return selection->restore_clipboard(previous); };
  Status restored = co_await runtime::run_blocking(std::move(restore));
  if (!restored) QLOG_WARN(kLog, "Failed to restore the clipboard: {}", restored.error());
  co_return text;
}

// The text selected in the focused application: the focused element's own
// selection, else the primary selection when that application holds it,
// else the copy chord. A selection left in another window is never taken:
// the answer would replace text the user did not mean.
asio::awaitable<std::string> selected_text(WandSteps& steps, const SessionTicket& ticket,
                                           const WandTimings& timings) {
  auto selection = steps.selection();
  if (!selection) co_return std::string();
  auto focused_job = [selection] { return selection->focused_selection(); };
  Result<std::string> focused = co_await runtime::run_blocking(std::move(focused_job));
  if (focused && !focused->empty()) {
    QLOG_INFO(kLog, "Selection read from the focused element");
    co_return std::move(*focused);
  }
  if (focused) {
    QLOG_INFO(kLog, "The focused element has no text selected");
  } else {
    QLOG_INFO(kLog, "No selection from the focused element ({})", focused.error());
  }

  auto primary_job = [selection] { return selection->read_focused_primary_selection(); };
  Result<std::string> primary = co_await runtime::run_blocking(std::move(primary_job));
  if (primary && !primary->empty()) {
    QLOG_INFO(kLog, "Selection read from the primary selection");
    co_return std::move(*primary);
  }
  if (primary) {
    QLOG_INFO(kLog, "Primary selection is empty, copying the selection");
  } else {
    QLOG_INFO(kLog, "Primary selection not used ({}), copying the selection", primary.error());
  }
  co_return co_await copy_through_clipboard(steps, ticket, timings);
}

}  // namespace

std::string truncate_wand_context(std::string text, std::size_t limit) {
  if (!text::is_valid_utf8(text)) text = text::decode_utf8_lossy(text);
  if (text.size() <= limit) return text;
  const std::size_t original = text.size();
  text.resize(text::truncate_utf8(text, limit).size());
  QLOG_WARN(kLog, "Wand context truncated from {} to ~{} bytes", original, limit);
  return text;
}

asio::awaitable<Status> start_wand_session(std::shared_ptr<WandSteps> steps,
                                           std::uint64_t generation,
                                           std::shared_ptr<const ScreenContext> screen,
                                           WandTimings timings) {
  auto locked = co_await steps->acquire_session_lock(generation);
  if (!locked) co_return fail(locked.error());
  const SessionTicket ticket = std::move(*locked);
  // A wand key released from now on belongs to this session.
  steps->discard_stale_stops(ticket);
  QLOG_INFO(kLog, "Starting wand session - capturing selection");
  steps->start_focus_check(ticket, "Wand focus check");

  std::optional<AudioChannels> audio;
  if (auto started = steps->start_capture(ticket)) {
    audio = std::move(*started);
    QLOG_INFO(kLog, "Audio capture started (buffering during wand setup)");
  } else {
    // The session then opens the microphone itself and reports what fails.
    QLOG_ERROR(kLog, "Failed to start audio capture: {}", started.error());
  }
  steps->show_bubble_with_state("capturing");

  std::shared_ptr<ShotChannel> shot;
  auto screenshot = steps->screenshot();
  if (!screen->enabled()) {
    QLOG_INFO(kLog, "Screen context is off: no screenshot for wand context");
  } else if (screenshot) {
    QLOG_INFO(kLog, "Capturing screenshot for wand context");
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    shot = std::make_shared<ShotChannel>(ex);
    runtime::spawn(steps->executor(), screenshot_job(screenshot, shot), "wand screenshot");
  }

  std::string context;
  std::vector<std::uint8_t> jpeg;
  if (!ticket->superseded.fired()) context = co_await selected_text(*steps, ticket, timings);
  context = truncate_wand_context(std::move(context), kWandContextLimit);
  if (shot) jpeg = co_await screenshot_result(shot);
  QLOG_INFO(kLog, "Wand context captured: {} chars", context.size());

  Command command{std::move(context), std::move(jpeg)};
  steps->spawn_session_with_audio(ticket, std::move(command), std::move(audio));
  co_return Status{};
}

void install_wand_start(const std::shared_ptr<SessionEngine>& engine, WandTimings timings,
                        std::shared_ptr<const ScreenContext> screen) {
  if (!screen) screen = std::make_shared<const ScreenContext>();
  // Not a coroutine itself: the started task holds its arguments, never
  // this closure, which holds nothing of the engine.
  engine->set_wand_start(
      [screen, timings](std::shared_ptr<WandSteps> steps, std::uint64_t generation) {
        return start_wand_session(std::move(steps), generation, screen, timings);
      });
}

}  // namespace quorl::session

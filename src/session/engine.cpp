/*
 * Runs voice sessions from start to cleanup. A dictation or agent start reserves a generation,
 * takes the session lock (closing any open popup), announces "connecting" and spawns session_task;
 * dictation also spawns a focus check, and a wand start goes through the installed WandStart
 * instead. session_task awaits run_session: capture starts, the microphone verdict is raced beside
 * the gateway connection, audio is streamed and the result requested. The outcome then goes to
 * Delivery, and cleanup_session follows unless a newer session superseded this one. Coroutines
 * share state through lock_, latest_, the mutex_-guarded language and wand start, and
 * bubble_order_, which keeps each bubble show and state word together against the error linger.
 */
#include "session/engine.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>

#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "runtime/runtime.hpp"
#include "session/detail.hpp"
#include "session/wording.hpp"

namespace quorl::session {

using namespace detail;
using namespace asio::experimental::awaitable_operators;

// Awaited calls' arguments (lambdas, braced records) and awaited
// conditions are named locals here: see "g++ 12 and coroutines" in
// docs/architecture.md.

namespace {

// The quoted, escaped form the log shows for texts that may hold anything.
std::string debug_quoted(std::string_view text) {
  // Wraps the text in quotes and escapes quote, backslash and the common whitespace. Example: a"b
  // followed by a newline becomes "a\"b\n", with the outer quotes added.
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The cast makes bytes of 0x80 and above compare as large rather than negative, so UTF-8
        // sequences pass through untouched. Only ASCII control bytes and DEL are escaped.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Shows the three states of an optional bool: unknown, true and false.
std::string debug_flag(std::optional<bool> flag) {
  if (!flag) return "None";
  return *flag ? "Some(true)" : "Some(false)";
}

// Stops the capture when the session leaves, whichever way it leaves.
struct CaptureGuard {
  // May be null when the capture handed back no control, and stop() then does nothing. run_session
  // calls stop() early, and the destructor calls it again.
  std::shared_ptr<CaptureControl> control;
  void stop() {
    if (control) control->stop();
  }
  ~CaptureGuard() { stop(); }
};

// A queue nothing will ever arrive on, for a capture that handed none.
template <class Queue>
std::shared_ptr<Queue> closed_queue(const asio::any_io_executor& ex) {
  // Closing the queue at once lets readers await it like a real queue that has simply ended, with
  // no null checks.
  auto queue = std::make_shared<Queue>(ex);
  queue->close();
  return queue;
}

}  // namespace

// Builds the first message of a session from its mode. A target language is set only in
// "translation" mode: with mode "translation" and output "de" it is "de", otherwise it is empty. A
// Command carries WAND, the selected text, a copy of the screenshot bytes and command_mode, but no
// target. Agent sends AGENT, and dictation sends the configured dictation_mode word.
StartMessage build_start_message(const SessionMode& mode, const LanguageSettings& language,
                                 std::vector<std::string> dictionary_words, double latitude,
                                 double longitude) {
  StartMessage message;
  message.language_code = language.input_lang;
  message.dictionary_words = std::move(dictionary_words);
  message.location = {latitude, longitude};
  message.first_start_flag = true;
  message.false_start_flag = false;
  const std::string target = language.mode == "translation" ? language.output_lang : "";
  if (const auto* command = std::get_if<Command>(&mode)) {
    message.mode_word = "WAND";
    message.context_text = command->selected_text;
    message.screenshot_jpeg.assign(command->screenshot.begin(), command->screenshot.end());
    message.command_mode = true;
  } else if (std::holds_alternative<Agent>(mode)) {
    message.mode_word = "AGENT";
    message.target_language = target;
  } else {
    message.mode_word = language.dictation_mode;
    message.target_language = target;
  }
  return message;
}

// Always built inside a shared_ptr, because the tasks it spawns hold the engine through
// shared_from_this().
std::shared_ptr<SessionEngine> SessionEngine::create(asio::any_io_executor executor, Ports ports,
                                                     Timings timings) {
  return std::shared_ptr<SessionEngine>(
      new SessionEngine(std::move(executor), std::move(ports), timings));
}

// delivery_ dereferences popup_ and binds latest_, so both must be declared before delivery_ in
// the class; members are built in declaration order, not in the order of this list. When the lock
// calls back with a ticket, the bubble is hidden and "idle" is announced.
SessionEngine::SessionEngine(asio::any_io_executor executor, Ports ports, Timings timings)
    : executor_(std::move(executor)),
      ports_(std::move(ports)),
      timings_(timings),
      lock_(timings_.lock_poll, timings_.lock_polls,
            [this](const SessionTicket&) { announce_idle(); }),
      typing_(ports_.injector, ports_.windows, ports_.events, timings_.focus_delay),
      popup_(ResponsePopup::create(executor_, ports_.windows, timings_)),
      delivery_(ports_, lock_, typing_, *popup_, latest_),
      agent_hold_(executor_) {}

// ---------------------------------------------------------------- the bubble and events

void SessionEngine::emit(std::string_view name, const json::Ordered& payload) {
  detail::emit(ports_.events, name, payload);
}

void SessionEngine::emit_state(std::string_view word) {
  detail::emit_state(ports_.events, word);
}

void SessionEngine::show_window(const std::string& label) {
  ports_.windows->show(label);
}

void SessionEngine::hide_window(const std::string& label) {
  ports_.windows->hide(label);
}

void SessionEngine::announce_idle() {
  hide_window(kBubble);
  emit_state("idle");
  QLOG_INFO(kLog, "Session cleaned up");
}

// bubble_order_ keeps each show and its state word together, so linger_task cannot hide the bubble
// between them. With show_first false, as for "connecting", the word goes out before the bubble
// appears.
void SessionEngine::announce(std::string_view word, bool show_first) {
  std::lock_guard order(bubble_order_);
  if (show_first) show_window(kBubble);
  emit_state(word);
  if (!show_first) show_window(kBubble);
}

// Holds the engine through self while it sleeps, so the engine outlives the delay.
asio::awaitable<void> SessionEngine::linger_task(std::shared_ptr<SessionEngine> self) {
  co_await runtime::sleep_for(self->timings_.error_linger);
  std::lock_guard order(self->bubble_order_);
  // A session that took the lock meanwhile owns the bubble and ends it.
  if (self->lock_.held()) co_return;
  self->hide_window(kBubble);
  self->emit_state("idle");
}

// ---------------------------------------------------------------- lock and stops

asio::awaitable<Result<SessionTicket>> SessionEngine::acquire_session_lock(
    std::uint64_t generation) {
  // A popup still open shows an earlier session's result.
  popup_->close();
  co_return co_await lock_.acquire(generation);
}

// quiet only silences the logging. The stop is passed to the lock either way.
void SessionEngine::stop_session_for(std::uint64_t generation, bool quiet) {
  const SessionLock::Stop stop = lock_.stop(generation);
  if (quiet) return;
  switch (stop) {
    case SessionLock::Stop::Sent:
      return;
    case SessionLock::Stop::Repeated:
      QLOG_DEBUG(kLog, "Stop already requested for this session, ignoring");
      return;
    case SessionLock::Stop::Remembered:
      QLOG_DEBUG(kLog, "Stop remembered until its session has started");
      return;
    case SessionLock::Stop::Dropped:
      QLOG_DEBUG(kLog, "Stop channel closed (session already ended), ignoring");
      return;
  }
}

asio::awaitable<void> SessionEngine::stop_session() {
  QLOG_INFO(kLog, "Stop session requested");
  stop_session_for(latest_generation());
  co_return;
}

// Asks for the same stop as stop_session, but without any log line.
void SessionEngine::stop_request() {
  stop_session_for(latest_generation(), /*quiet=*/true);
}

// A non-forced release returns nothing when this ticket no longer holds the lock, and then no
// cleanup is done.
void SessionEngine::cleanup_session(const SessionTicket& ticket) {
  // A session that lost the lock to a newer one was released by its start.
  const auto released = lock_.release(ticket, /*forced=*/false);
  if (!released) return;
  // A key held for a session asked for after this one belongs to that
  // session: resetting it would stop it.
  if (released->latest) ports_.hotkeys->reset_all_pressed_state();
  // Example: a failed session with error_linger of 3 s keeps the bubble up for 3 s, and
  // linger_task then says "idle". With zero linger, or with no failure, it goes idle at once.
  if (ticket->failed.load() && timings_.error_linger > Duration::zero()) {
    // Hiding the bubble at once would take the error away before anyone
    // could read it.
    runtime::spawn(executor_, linger_task(shared_from_this()), "error linger");
    QLOG_INFO(kLog, "Session cleaned up");
  } else {
    announce_idle();
  }
}

void SessionEngine::update_language_settings(std::string mode, std::string input_lang,
                                             std::string output_lang,
                                             std::optional<std::string> dictation_mode) {
  // With no dictation_mode given, "CHAT" is stored.
  LanguageSettings settings{std::move(mode), std::move(input_lang), std::move(output_lang),
                            dictation_mode.value_or("CHAT")};
  QLOG_INFO(kLog, "Language settings updated: mode={}, input={}, output={}, dictation={}",
            settings.mode, settings.input_lang, settings.output_lang, settings.dictation_mode);
  std::lock_guard lock(mutex_);
  language_ = std::move(settings);
}

LanguageSettings SessionEngine::language_settings() const {
  std::lock_guard lock(mutex_);
  // Before any update, callers get a default LanguageSettings.
  return language_.value_or(LanguageSettings{});
}

// ---------------------------------------------------------------- starts

asio::awaitable<Status> SessionEngine::start_session() {
  co_return co_await start_session(reserve_generation());
}

// When the lock is refused, its error comes back unchanged and nothing is announced.
asio::awaitable<Result<SessionTicket>> SessionEngine::open_session(std::uint64_t generation,
                                                                   const char* log_line) {
  auto ticket = co_await acquire_session_lock(generation);
  if (!ticket) co_return ticket;
  QLOG_INFO(kLog, "{}", log_line);
  announce("connecting", /*show_first=*/false);
  co_return ticket;
}

asio::awaitable<Status> SessionEngine::start_session(std::uint64_t generation) {
  auto ticket = co_await open_session(generation, "Starting voice session");
  if (!ticket) co_return fail(ticket.error());
  start_focus_check(*ticket, "Async focus check");
  // No audio is handed over here, so run_session starts the capture itself.
  spawn_session_with_audio(*ticket, Dictation{}, std::nullopt);
  co_return Status{};
}

asio::awaitable<Status> SessionEngine::start_agent_session() {
  co_return co_await start_agent_session(reserve_generation());
}

asio::awaitable<Status> SessionEngine::start_agent_session(std::uint64_t generation) {
  // No focus check: an agent's answer always goes to its popup.
  auto ticket = co_await open_session(generation, "Starting agent session (MCP tools)");
  if (!ticket) co_return fail(ticket.error());
  spawn_session_with_audio(*ticket, Agent{}, std::nullopt);
  co_return Status{};
}

asio::awaitable<Status> SessionEngine::start_wand_session() {
  co_return co_await start_wand_session(reserve_generation());
}

asio::awaitable<Status> SessionEngine::start_wand_session(std::uint64_t generation) {
  WandStart wand;
  {
    std::lock_guard lock(mutex_);
    wand = wand_start_;
  }
  if (!wand) {
    // The generation reserved by the caller is passed to abandon before the failure is returned.
    abandon(generation);
    co_return fail("Wand sessions are not available in this build");
  }
  // The steps keep the engine for as long as the start runs.
  std::shared_ptr<WandSteps> steps(shared_from_this(), static_cast<WandSteps*>(this));
  auto starting = wand(std::move(steps), generation);
  co_return co_await std::move(starting);
}

void SessionEngine::discard_stale_stops(const SessionTicket& ticket) {
  lock_.discard_stops_before(ticket->generation);
}

void SessionEngine::start_focus_check(const SessionTicket& ticket, std::string log_prefix) {
  // Clears the previous session's terminal hint before the new check runs, so a stale hint is
  // never used.
  lock_.while_holding(ticket, [&] { typing_.set_terminal_hint(std::nullopt); });
  // Set before the task is spawned, so Delivery::focus_checked waits for focus_done whenever a
  // check exists.
  ticket->has_focus_task.store(true);
  runtime::spawn(executor_, focus_check_task(shared_from_this(), ticket, std::move(log_prefix)),
                 "focus check");
}

asio::awaitable<void> SessionEngine::focus_check_task(std::shared_ptr<SessionEngine> self,
                                                      SessionTicket ticket,
                                                      std::string log_prefix) {
  auto focus = self->ports_.focus;
  auto job = [focus] { return focus->check_focus(); };
  const FocusCheck check = co_await runtime::run_blocking(std::move(job));
  // Only a known false counts. When check.editable is empty, the field is treated as editable and
  // typing is tried.
  if (check.editable == false) {
    QLOG_INFO(kLog, "{}: no editable field (editable={}) — will show popup + TTS", log_prefix,
              debug_flag(check.editable));
    ticket->no_editable_field.store(true);
  }
  // Compares the role to "terminal" ignoring ASCII case; a missing role means not a terminal.
  const bool is_terminal = check.role && text::ascii_iequals(*check.role, "terminal");
  self->lock_.while_holding(ticket, [&] { self->typing_.set_terminal_hint(is_terminal); });
  QLOG_DEBUG(kLog, "{} complete: editable={}, is_terminal={}", log_prefix,
             debug_flag(check.editable), is_terminal);
  // Firing focus_done releases Delivery, which waits for it before choosing where the text goes.
  ticket->focus_done.fire();
}

std::optional<bool> SessionEngine::terminal_hint(const SessionTicket& ticket) const {
  std::optional<bool> hint;
  lock_.while_holding(ticket, [&] { hint = typing_.terminal_hint(); });
  return hint;
}

void SessionEngine::show_bubble_with_state(std::string_view word) {
  announce(word, /*show_first=*/true);
}

Result<AudioChannels> SessionEngine::start_capture(const SessionTicket& ticket) {
  return ports_.capture->start(ticket->generation);
}

void SessionEngine::spawn_session_with_audio(const SessionTicket& ticket, SessionMode mode,
                                             std::optional<AudioChannels> audio) {
  // When registration fails or the ticket is already superseded, a capture that was handed in is
  // stopped here, because no session task will own it.
  if (!lock_.register_task(ticket) || ticket->superseded.fired()) {
    QLOG_INFO(kLog, "Session start abandoned: a newer session took over");
    if (audio && audio->capture) audio->capture->stop();
    return;
  }
  // A stop that came in before the start stays fired on the ticket, and the session task sees it
  // once it runs.
  if (ticket->stop.fired()) QLOG_INFO(kLog, "Forwarding deferred stop signal to session");
  runtime::spawn(executor_,
                 session_task(shared_from_this(), ticket, std::move(mode), std::move(audio)),
                 "session");
}

void SessionEngine::set_wand_start(WandStart start) {
  std::lock_guard lock(mutex_);
  wand_start_ = std::move(start);
}

// ---------------------------------------------------------------- one session

asio::awaitable<void> SessionEngine::session_task(std::shared_ptr<SessionEngine> self,
                                                  SessionTicket ticket, SessionMode mode,
                                                  std::optional<AudioChannels> audio) {
  const SessionKind kind = kind_of(mode);
  Result<streaming::Completion> run = fail("Internal error");
  try {
    run = co_await self->run_session(ticket, mode, std::move(audio));
  } catch (...) {
    run = fail("Internal error: {}", runtime::describe(std::current_exception()));
  }

  try {
    // Returns before cleanup_session. The newer start has already released this ticket's lock.
    if (ticket->superseded.fired()) {
      QLOG_INFO(kLog, "Superseded session ended");
      co_return;
    }
    // A failure leaves final_text empty. For an agent it therefore emits both "gateway-error" and
    // then "No response received".
    if (!run) {
      QLOG_ERROR(kLog, "Session error: {}", debug_quoted(log::outside(run.error())));
      ticket->failed.store(true);
      self->emit("gateway-error", json::Ordered(wording::for_error(run.error())));
    }
    const std::optional<std::string> final_text = run ? run->final_text : std::nullopt;
    // A timeout takes precedence even when a final text came back.
    if (run && run->timed_out) {
      co_await self->delivery_.unanswered(ticket, kind, run->heard);
    } else if (!final_text) {
      if (kind == SessionKind::Agent) {
        QLOG_INFO(kLog, "Agent mode: no response received, notifying popup");
        self->delivery_.tell_agent(ticket, false, "No response received");
      }
    } else {
      co_await self->delivery_.deliver(ticket, kind, *final_text, run->raw_text);
    }
  } catch (...) {
    // A throw during delivery is only logged, so cleanup_session still releases the lock.
    QLOG_ERROR(kLog, "Session delivery failed: {}", runtime::describe(std::current_exception()));
  }
  self->cleanup_session(ticket);
}

asio::awaitable<Result<streaming::Completion>> SessionEngine::run_session(
    const SessionTicket& ticket, const SessionMode& mode, std::optional<AudioChannels> audio) {
  // Clears under the lock, so pages that ask after this start never read the last session's text.
  lock_.while_holding(ticket, [&] { latest_.clear(); });

  AudioChannels channels;
  if (audio) {
    QLOG_INFO(kLog, "Using pre-started audio capture (wand mode)");
    channels = std::move(*audio);
  } else {
    auto started = ports_.capture->start(ticket->generation);
    if (!started) co_return fail("Audio capture failed: {}", started.error());
    channels = std::move(*started);
    QLOG_INFO(kLog, "Audio capture started (buffering during gateway connect)");
  }
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (!channels.audio_rx) channels.audio_rx = closed_queue<AudioQueue>(ex);
  if (!channels.error_rx) channels.error_rx = closed_queue<ErrorQueue>(ex);
  // Stops the capture on every exit, including the early co_returns below.
  CaptureGuard capture{channels.capture};

  // Whether the microphone works is known within a period of the device
  // (its first audio, or its error), while the call is opened beside it: a
  // session without a microphone ends before the gateway is sent anything,
  // and "listening" (with its tone) is not said for a microphone that is
  // not there.
  auto hearing = hear_microphone(channels);
  auto calling = open_call(std::holds_alternative<Agent>(mode));
  // operator&& waits for both operations. If either throws, the other is cancelled.
  auto both = std::move(hearing) && std::move(calling);
  auto [microphone, connected] = co_await std::move(both);
  // A microphone failure wins even when the gateway connected; that stream is cancelled without
  // being used.
  if (microphone) {
    capture.stop();
    if (connected) (*connected)->cancel();
    co_return co_await microphone_failed(ticket, *microphone);
  }
  if (!connected) co_return fail(connected.error());
  std::unique_ptr<GatewayStream> stream = std::move(*connected);

  Result<streaming::Completion> outcome = co_await stream_session(ticket, mode, channels, *stream);
  capture.stop();
  // Capture stops before the stream is closed, so no audio arrives for a closed stream.
  co_await stream->close();
  co_return outcome;
}

asio::awaitable<std::optional<std::string>> SessionEngine::hear_microphone(
    const AudioChannels& channels) {
  auto failure = co_await streaming::capture_failure(channels, timings_.capture_verdict);
  if (!failure) {
    emit_state("listening");
    QLOG_INFO(kLog,
              "Session active - listening (audio buffering, gateway connecting in background)");
  }
  co_return failure;
}

asio::awaitable<Result<std::unique_ptr<GatewayStream>>> SessionEngine::open_call(
    bool agent_session) {
  // The token may be missing and is passed on as it is.
  std::optional<std::string> token = co_await ports_.tokens->fresh_token();
  // A gateway_url port, when set, overrides the stored setting.
  const std::string url = ports_.gateway_url ? ports_.gateway_url() : settings::gateway_url();
  QLOG_INFO(kLog, "Gateway URL: {}", url);
  co_return co_await ports_.gateway->connect(url, std::move(token), agent_session);
}

asio::awaitable<Result<streaming::Completion>> SessionEngine::microphone_failed(
    const SessionTicket& ticket, const std::string& error) {
  streaming::report_capture_error(ticket, error, ports_.events);
  // The error stays on screen while the key is held, and a few seconds
  // after its release (the clean-up's linger): a user who holds the key
  // looks at the bubble until then.
  const auto deadline = Clock::now() + timings_.safety_stop;
  // operator|| finishes on the first of these and cancels the rest: a stop, supersession, or the
  // safety_stop deadline.
  auto held = ticket->stop.wait() || ticket->superseded.wait() || sleep_until(deadline);
  co_await std::move(held);
  co_return streaming::Completion{};
}

asio::awaitable<Result<streaming::Completion>> SessionEngine::stream_session(
    const SessionTicket& ticket, const SessionMode& mode, const AudioChannels& audio,
    GatewayStream& stream) {
  // A session superseded while it connected sends nothing and ends with an empty Completion.
  if (ticket->superseded.fired()) co_return streaming::Completion{};

  const LanguageSettings language = language_settings();
  const auto [latitude, longitude] = ports_.gateway->cached_location();
  auto userdata = ports_.userdata;
  auto job = [userdata] { return userdata->dictionary_words(); };
  // The dictionary is read on the blocking pool, off the executor.
  std::vector<std::string> words = co_await runtime::run_blocking(std::move(job));
  StartMessage start = build_start_message(mode, language, std::move(words), latitude, longitude);
  // The same budget bounds both the streaming and the wait for the result.
  const Millis budget = result_wait(timings_, mode);
  Status streamed = co_await streaming::stream_audio(ticket, timings_, budget, audio, stream,
                                                     std::move(start), ports_.events);
  // The microphone is released as soon as streaming ends, before the answer is awaited.
  if (audio.capture) audio.capture->stop();
  if (ticket->superseded.fired()) co_return streaming::Completion{};
  if (!streamed) co_return fail(streamed.error());

  emit_state("processing");
  // The bubble shows that Quorl works on the answer until it comes (the
  // typing hides it, its focus delay counted from then) or the wait ends.
  // An agent's work shows in its response window instead.
  if (kind_of(mode) == SessionKind::Agent) {
    hide_window(kBubble);
    // Tells typing that the bubble went away now, so its focus delay counts from this moment.
    lock_.while_holding(ticket, [&] { typing_.bubble_hidden_now(); });
    co_await popup_->show(SessionKind::Agent);
  }

  co_return co_await streaming::request_result(ticket, budget, stream);
}

// ---------------------------------------------------------------- typing and the popup

asio::awaitable<void> SessionEngine::inject_text(std::string text) {
  (void)co_await typing_.type(std::move(text));
  emit_state("idle");
}

asio::awaitable<void> SessionEngine::response_popup_inject(std::string typed) {
  // The popup closes first and the delay then lets the target application regain the focus before
  // keys are sent.
  co_await popup_->close_keeping_place();
  // The focus goes back to the application the text is meant for.
  co_await runtime::sleep_for(timings_.popup_inject_delay);
  (void)co_await typing_.type(std::move(typed));
  emit_state("idle");
}

asio::awaitable<void> SessionEngine::show_response_popup(SessionKind kind) {
  co_await popup_->show(kind);
}

std::optional<popup::Rect> SessionEngine::saved_popup_geometry() const {
  return popup_->saved_geometry();
}

asio::awaitable<void> SessionEngine::close_response_popup() {
  stop_speaking_sync();
  co_await popup_->dismiss();
}

// Taking moves the text out, so a second call returns nullopt until the next delivery.
std::optional<std::string> SessionEngine::get_final_text() {
  return latest_.take_text();
}

std::optional<std::string> SessionEngine::get_untyped_reason() const {
  return latest_.untyped_reason();
}

std::optional<json::Ordered> SessionEngine::get_agent_outcome() const {
  return latest_.agent_outcome();
}

void SessionEngine::stop_speaking_sync() {
  // Only logs, as speech is not offered on this platform.
  QLOG_INFO(kLog, "stop_speaking_sync called");
}

asio::awaitable<void> SessionEngine::stop_speaking() {
  stop_speaking_sync();
  co_return;
}

}  // namespace quorl::session

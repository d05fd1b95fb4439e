#include "session/engine.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "runtime/runtime.hpp"

namespace quorl::session {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Awaited calls' arguments (lambdas, braced records) and awaited
// conditions are named locals here: see "g++ 12 and coroutines" in
// docs/architecture.md.

namespace {

constexpr const char* kLog = "quorl";
const std::string kBubble = "bubble";
const std::string kMain = "main";
const std::string kPopup(popup::kLabel);

// The quoted, escaped form the log shows for texts that may hold anything.
std::string debug_quoted(std::string_view text) {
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

std::string debug_flag(std::optional<bool> flag) {
  if (!flag) return "None";
  return *flag ? "Some(true)" : "Some(false)";
}

long long whole_ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::int64_t unix_ms_now() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::max<std::int64_t>(ms, 0);
}

// Ends only when cancelled: stands in for a wait that can never complete.
asio::awaitable<void> never() {
  asio::steady_timer timer(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> sleep_until(Clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// Something can be taken from the queue (or it was just closed); a queue
// that is closed and empty never becomes ready again.
template <class Queue>
asio::awaitable<void> ready(const std::shared_ptr<Queue>& queue) {
  if (queue->finished()) {
    co_await never();
  } else {
    co_await queue->wait_ready();
  }
}

// What a queue holds right now: later arrivals are left for the caller's
// next step, so a device faster than the uplink cannot keep a drain going.
template <class T>
std::vector<T> take_queued(runtime::UnboundedChannel<T>& queue) {
  std::vector<T> out;
  while (auto item = queue.try_receive()) out.push_back(std::move(*item));
  return out;
}

// What the session says when the gateway stops taking what it sends.
constexpr std::string_view kGatewayNotReceiving = "The gateway stopped receiving the session";

// How a send that may wait for room in the call's queue ended.
enum class SendEnd { Sent, Failed, GaveWay, Deadline, Superseded };

struct SendOutcome {
  SendEnd end = SendEnd::Sent;
  Status status;  // why it failed
};

// One request, raced against what may end the session while the gateway
// takes nothing and the call's queue stays full: `give_way` (the stop, where
// the caller wants it), the take-over and the deadline. A send that lost
// queued nothing.
asio::awaitable<SendOutcome> send_racing(asio::awaitable<Status> send,
                                         asio::awaitable<void> give_way, SessionTicket ticket,
                                         Clock::time_point deadline) {
  auto outcome = co_await (std::move(send) || std::move(give_way) || ticket->superseded.wait() ||
                           sleep_until(deadline));
  switch (outcome.index()) {
    case 0: {
      Status status = std::get<0>(std::move(outcome));
      const SendEnd end = status ? SendEnd::Sent : SendEnd::Failed;
      co_return SendOutcome{end, std::move(status)};
    }
    case 1:
      co_return SendOutcome{SendEnd::GaveWay, {}};
    case 2:
      co_return SendOutcome{SendEnd::Superseded, {}};
    default:
      co_return SendOutcome{SendEnd::Deadline, {}};
  }
}

// Ends `grace` after the session's stop.
asio::awaitable<void> after_stop(SessionTicket ticket, Duration grace) {
  co_await ticket->stop.wait();
  co_await runtime::sleep_for(grace);
}

// A send that gave way leaves a call that takes nothing: it is ended. After
// a take-over the session ends quietly; otherwise with the error.
Status gave_up(GatewayStream& stream, SendEnd end) {
  stream.cancel();
  if (end == SendEnd::Superseded) return {};
  QLOG_WARN(kLog, "The gateway is not taking what the session sends; the call is ended");
  return fail(std::string(kGatewayNotReceiving));
}

// A failed send's text, unless the gateway refused the call: that is the
// session's error then.
std::string refusal_or(GatewayStream& stream, const std::string& error) {
  return stream.refusal().value_or(error);
}

void log_safety_stop() {
  QLOG_WARN(kLog,
            "Session safety timeout reached (120s) - auto-stopping. This may indicate the "
            "keyboard hook was silently removed by Windows.");
}

// Stops the capture when the session leaves, whichever way it leaves.
struct CaptureGuard {
  std::shared_ptr<CaptureControl> control;
  void stop() {
    if (control) control->stop();
  }
  ~CaptureGuard() {
    try {
      stop();
    } catch (...) {
    }
  }
};

// A queue nothing will ever arrive on, for a capture that handed none.
template <class Queue>
std::shared_ptr<Queue> closed_queue() {
  auto queue = std::make_shared<Queue>();
  queue->close();
  return queue;
}

}  // namespace

StartMessage build_start_message(const SessionMode& mode, const LanguageSettings& language,
                                 std::vector<std::string> dictionary_words, double latitude,
                                 double longitude) {
  StartMessage message;
  message.language_code = language.input_lang;
  message.dictionary_words = std::move(dictionary_words);
  message.latitude = latitude;
  message.longitude = longitude;
  message.first_start_flag = true;
  message.false_start_flag = false;
  const std::string target = language.mode == "translation" ? language.output_lang : "";
  if (const auto* command = std::get_if<Command>(&mode)) {
    message.mode_word = "WAND";
    message.context_text = command->selected_text;
    message.screenshot_jpeg = command->screenshot;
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

std::shared_ptr<SessionEngine> SessionEngine::create(Ports ports, Timings timings) {
  return std::shared_ptr<SessionEngine>(new SessionEngine(std::move(ports), timings));
}

SessionEngine::SessionEngine(Ports ports, Timings timings)
    : ports_(std::move(ports)), timings_(timings) {}

// ---------------------------------------------------------------- helpers

void SessionEngine::emit(std::string_view name, const json::Ordered& payload) {
  try {
    if (ports_.events) ports_.events->emit(name, payload);
  } catch (...) {
    // Emitting never fails a session.
  }
}

void SessionEngine::emit_state(std::string_view word) {
  emit("state-changed", json::Ordered(std::string(word)));
}

void SessionEngine::show_window(const std::string& label) {
  try {
    ports_.windows->show(label);
  } catch (...) {
  }
}

void SessionEngine::hide_window(const std::string& label) {
  try {
    ports_.windows->hide(label);
  } catch (...) {
  }
}

void SessionEngine::close_window(const std::string& label) {
  try {
    ports_.windows->close(label);
  } catch (...) {
  }
}

asio::awaitable<bool> SessionEngine::window_exists(const std::string& label) {
  try {
    co_return co_await ports_.windows->exists(label);
  } catch (...) {
  }
  co_return false;
}

asio::awaitable<bool> SessionEngine::own_window_focused() {
  try {
    co_return co_await ports_.windows->is_focused(kMain);
  } catch (...) {
  }
  co_return false;
}

bool SessionEngine::holds_lock(const SessionTicket& ticket) const {
  std::lock_guard lock(mutex_);
  return owner_ == ticket;
}

// ---------------------------------------------------------------- generations

std::uint64_t SessionEngine::reserve_locked() {
  const std::uint64_t generation = ++generation_counter_;
  latest_generation_ = generation;
  pending_starts_.insert(generation);
  return generation;
}

std::uint64_t SessionEngine::reserve_generation() {
  std::lock_guard lock(mutex_);
  return reserve_locked();
}

std::uint64_t SessionEngine::latest_generation() const {
  std::lock_guard lock(mutex_);
  return latest_generation_;
}

void SessionEngine::abandon(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  pending_starts_.erase(generation);
  deferred_stops_.erase(generation);
  // Later stops go to the session that still runs, if any.
  if (latest_generation_ == generation && owner_) latest_generation_ = owner_->generation;
}

// ---------------------------------------------------------------- lock and stops

asio::awaitable<Result<SessionTicket>> SessionEngine::acquire_session_lock(
    std::uint64_t generation) {
  // A popup still open shows an earlier session's result.
  close_window(kPopup);

  SessionTicket running;
  {
    std::lock_guard lock(mutex_);
    running = owner_;
  }
  if (running) {
    QLOG_INFO(kLog, "Session already active - cancelling");
    running->cancel.fire();
    for (int i = 0; i < timings_.lock_polls; ++i) {
      co_await runtime::sleep_for(timings_.lock_poll);
      if (!holds_lock(running)) break;
    }
    if (holds_lock(running)) {
      QLOG_WARN(kLog, "Force-cleaning stale session");
      cleanup(running, /*forced=*/true);
    }
  }

  auto ticket = std::make_shared<SessionControl>(generation);
  bool stop_waiting = false;
  {
    std::lock_guard lock(mutex_);
    if (!owner_) {
      owner_ = ticket;
      recording_.store(true);
      pending_starts_.erase(generation);
      stop_waiting = deferred_stops_.erase(generation) > 0;
    } else {
      ticket.reset();
    }
  }
  if (!ticket) {
    QLOG_WARN(kLog, "Failed to acquire session lock after cleanup");
    abandon(generation);
    co_return fail("Session lock unavailable");
  }
  if (stop_waiting) ticket->stop.fire();
  co_return ticket;
}

void SessionEngine::stop_session_for(std::uint64_t generation, bool quiet) {
  SessionTicket target;
  bool remembered = false;
  {
    std::lock_guard lock(mutex_);
    if (owner_ && owner_->generation == generation) {
      target = owner_;
    } else if (pending_starts_.contains(generation)) {
      deferred_stops_.insert(generation);
      remembered = true;
    }
  }
  if (target) {
    if (!target->stop.fire() && !quiet) {
      QLOG_DEBUG(kLog, "Stop already requested for this session, ignoring");
    }
  } else if (remembered) {
    if (!quiet) QLOG_DEBUG(kLog, "Stop remembered until its session has started");
  } else if (!quiet) {
    QLOG_DEBUG(kLog, "Stop channel closed (session already ended), ignoring");
  }
}

asio::awaitable<void> SessionEngine::stop_session() {
  QLOG_INFO(kLog, "Stop session requested");
  stop_session_for(latest_generation());
  co_return;
}

void SessionEngine::stop_request() {
  stop_session_for(latest_generation(), /*quiet=*/true);
}

void SessionEngine::cleanup_session(const SessionTicket& ticket) {
  cleanup(ticket, /*forced=*/false);
}

void SessionEngine::cleanup(const SessionTicket& ticket, bool forced) {
  bool reset_keys = false;
  {
    std::lock_guard lock(mutex_);
    if (!ticket || owner_ != ticket) {
      // This session lost the lock to a newer one, which did the clean-up.
      return;
    }
    owner_.reset();
    recording_.store(false);
    // A key held for a session asked for after this one belongs to that
    // session: resetting it would stop it.
    reset_keys = !forced && latest_generation_ == ticket->generation;
  }
  if (forced) ticket->superseded.fire();
  if (reset_keys) {
    try {
      ports_.hotkeys->reset_all_pressed_state();
    } catch (...) {
    }
  }
  if (!forced && ticket->failed.load() && timings_.error_linger > Duration::zero()) {
    // Hiding the bubble at once would take the error away before anyone
    // could read it.
    runtime::spawn(linger_task(shared_from_this()), "error linger");
  } else {
    hide_window(kBubble);
    emit_state("idle");
  }
  QLOG_INFO(kLog, "Session cleaned up");
}

asio::awaitable<void> SessionEngine::linger_task(std::shared_ptr<SessionEngine> self) {
  co_await runtime::sleep_for(self->timings_.error_linger);
  std::lock_guard order(self->bubble_order_);
  {
    std::lock_guard lock(self->mutex_);
    // A session that took the lock meanwhile owns the bubble and ends it.
    if (self->owner_) co_return;
  }
  self->hide_window(kBubble);
  self->emit_state("idle");
}

void SessionEngine::announce(std::string_view word, bool show_first) {
  std::lock_guard order(bubble_order_);
  if (show_first) show_window(kBubble);
  emit_state(word);
  if (!show_first) show_window(kBubble);
}

void SessionEngine::update_language_settings(std::string mode, std::string input_lang,
                                             std::string output_lang,
                                             std::optional<std::string> dictation_mode) {
  LanguageSettings settings{std::move(mode), std::move(input_lang), std::move(output_lang),
                            dictation_mode.value_or("CHAT")};
  QLOG_INFO(kLog, "Language settings updated: mode={}, input={}, output={}, dictation={}",
            settings.mode, settings.input_lang, settings.output_lang, settings.dictation_mode);
  std::lock_guard lock(mutex_);
  language_ = std::move(settings);
}

LanguageSettings SessionEngine::language_settings() const {
  std::lock_guard lock(mutex_);
  return language_.value_or(LanguageSettings{});
}

// ---------------------------------------------------------------- starts

asio::awaitable<Status> SessionEngine::start_session() {
  co_return co_await start_session(reserve_generation());
}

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
    abandon(generation);
    co_return fail("Wand sessions are not available in this build");
  }
  co_return co_await wand(generation);
}

void SessionEngine::discard_stale_stops(const SessionTicket& ticket) {
  std::lock_guard lock(mutex_);
  std::erase_if(deferred_stops_, [&](std::uint64_t g) { return g < ticket->generation; });
}

void SessionEngine::start_focus_check(const SessionTicket& ticket, std::string log_prefix) {
  {
    std::lock_guard lock(mutex_);
    if (owner_ == ticket) cached_is_terminal_.reset();
  }
  ticket->has_focus_task.store(true);
  runtime::spawn(focus_check_task(shared_from_this(), ticket, std::move(log_prefix)),
                 "focus check");
}

asio::awaitable<void> SessionEngine::focus_check_task(std::shared_ptr<SessionEngine> self,
                                                      SessionTicket ticket,
                                                      std::string log_prefix) {
  FocusCheck check;
  try {
    auto focus = self->ports_.focus;
    auto job = [focus] { return focus->check_focus(); };
    check = co_await runtime::run_blocking(std::move(job));
  } catch (...) {
    check = FocusCheck{};  // inconclusive: the text will be typed
  }
  if (check.editable == false) {
    QLOG_INFO(kLog, "{}: no editable field (editable={}) — will show popup + TTS", log_prefix,
              debug_flag(check.editable));
    ticket->no_editable_field.store(true);
  }
  const bool is_terminal = check.role && text::ascii_iequals(*check.role, "terminal");
  {
    std::lock_guard lock(self->mutex_);
    if (self->owner_ == ticket) self->cached_is_terminal_ = is_terminal;
  }
  QLOG_DEBUG(kLog, "{} complete: editable={}, is_terminal={}", log_prefix,
             debug_flag(check.editable), is_terminal);
  ticket->focus_done.fire();
}

std::optional<bool> SessionEngine::terminal_hint(const SessionTicket& ticket) const {
  std::lock_guard lock(mutex_);
  if (owner_ != ticket) return std::nullopt;
  return cached_is_terminal_;
}

void SessionEngine::show_bubble_with_state(std::string_view word) {
  announce(word, /*show_first=*/true);
}

AudioChannels SessionEngine::start_capture(const SessionTicket& ticket) {
  return ports_.capture->start(ticket->generation);
}

void SessionEngine::spawn_session_with_audio(const SessionTicket& ticket, SessionMode mode,
                                             std::optional<AudioChannels> audio) {
  bool current = false;
  {
    std::lock_guard lock(mutex_);
    current = owner_ == ticket && !ticket->registered.exchange(true);
  }
  if (!current || ticket->superseded.fired()) {
    QLOG_INFO(kLog, "Session start abandoned: a newer session took over");
    if (audio && audio->capture) audio->capture->stop();
    return;
  }
  if (ticket->stop.fired()) QLOG_INFO(kLog, "Forwarding deferred stop signal to session");
  runtime::spawn(session_task(shared_from_this(), ticket, std::move(mode), std::move(audio)),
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
  const std::string name(mode_name(mode));
  Result<RunOutcome> run = fail("Internal error");
  try {
    run = co_await self->run_session(ticket, mode, std::move(audio));
  } catch (...) {
    run = fail("Internal error: {}", runtime::describe(std::current_exception()));
  }

  try {
    if (ticket->superseded.fired()) {
      QLOG_INFO(kLog, "Superseded session ended");
      co_return;
    }
    if (!run) {
      QLOG_ERROR(kLog, "Session error: {}", debug_quoted(log::outside(run.error())));
      ticket->failed.store(true);
      self->emit("gateway-error", json::Ordered(run.error()));
    }
    if (ticket->has_focus_task.load()) co_await ticket->focus_done.wait();

    const std::optional<std::string> final_text = run ? run->final_text : std::nullopt;
    if (!final_text) {
      if (name == "agent") {
        QLOG_INFO(kLog, "Agent mode: no response received, notifying popup");
        self->emit_agent_outcome(ticket, false, "No response received");
      }
    } else {
      co_await self->deliver(ticket, name, *final_text, run->raw_text);
    }
  } catch (...) {
    QLOG_ERROR(kLog, "Session delivery failed: {}", runtime::describe(std::current_exception()));
  }
  self->cleanup_session(ticket);
}

asio::awaitable<Result<SessionEngine::RunOutcome>> SessionEngine::run_session(
    const SessionTicket& ticket, const SessionMode& mode, std::optional<AudioChannels> audio) {
  {
    std::lock_guard lock(mutex_);
    if (owner_ == ticket) {
      final_text_.reset();
      agent_outcome_.reset();
    }
  }

  AudioChannels channels;
  if (audio) {
    QLOG_INFO(kLog, "Using pre-started audio capture (wand mode)");
    channels = std::move(*audio);
  } else {
    try {
      channels = ports_.capture->start(ticket->generation);
    } catch (...) {
      co_return fail("Audio capture failed: {}", runtime::describe(std::current_exception()));
    }
    QLOG_INFO(kLog, "Audio capture started (buffering during gateway connect)");
  }
  if (!channels.audio_rx) channels.audio_rx = closed_queue<AudioQueue>();
  if (!channels.error_rx) channels.error_rx = closed_queue<ErrorQueue>();
  CaptureGuard capture{channels.capture};

  emit_state("listening");
  QLOG_INFO(kLog, "Session active - listening (audio buffering, gateway connecting in background)");

  std::optional<std::string> token;
  try {
    token = co_await ports_.tokens->fresh_token();
  } catch (...) {
    token.reset();
  }
  const std::string url = ports_.gateway_url ? ports_.gateway_url() : settings::gateway_url();
  QLOG_INFO(kLog, "Gateway URL: {}", url);

  const bool agent_session = std::holds_alternative<Agent>(mode);
  auto connected = co_await ports_.gateway->connect(url, std::move(token), agent_session);
  if (!connected) co_return fail(connected.error());
  std::unique_ptr<GatewayStream> stream = std::move(*connected);

  Result<RunOutcome> outcome = fail("Internal error");
  try {
    outcome = co_await stream_session(ticket, mode, channels, *stream);
  } catch (...) {
    outcome = fail("Internal error: {}", runtime::describe(std::current_exception()));
  }
  capture.stop();
  try {
    co_await stream->close();
  } catch (...) {
  }
  co_return outcome;
}

asio::awaitable<Result<SessionEngine::RunOutcome>> SessionEngine::stream_session(
    const SessionTicket& ticket, const SessionMode& mode, const AudioChannels& audio,
    GatewayStream& stream) {
  if (ticket->superseded.fired()) co_return RunOutcome{};

  const LanguageSettings language = language_settings();
  const auto [latitude, longitude] = ports_.gateway->cached_location();
  std::vector<std::string> words;
  try {
    auto userdata = ports_.userdata;
    auto job = [userdata] { return userdata->dictionary_words(); };
    words = co_await runtime::run_blocking(std::move(job));
  } catch (...) {
    QLOG_WARN(kLog, "Dictionary words unavailable: {}",
              runtime::describe(std::current_exception()));
  }
  StartMessage start = build_start_message(mode, language, std::move(words), latitude, longitude);
  auto started = co_await stream.send_start(std::move(start));
  if (!started) co_return fail(refusal_or(stream, started.error()));

  // The audio buffered while connecting, then streaming takes over. A stop
  // meanwhile leaves the buffered audio its chance: the flush gives way only
  // to a take-over, or when the gateway takes nothing for a result wait
  // after the stop. The safety deadline counts the flush in: a slow flush
  // that meets it is the safety stop, not a gateway that stopped receiving.
  const Millis budget = result_wait(timings_, mode);
  const auto deadline = Clock::now() + timings_.safety_stop;
  bool safety_stopped = false;
  std::uint32_t flushed = 0;
  for (auto& chunk : take_queued(*audio.audio_rx)) {
    auto sent = co_await send_racing(stream.send_audio(std::move(chunk)),
                                     after_stop(ticket, budget), ticket, deadline);
    if (sent.end == SendEnd::Failed) {
      QLOG_ERROR(kLog, "Failed to send buffered audio: {}", sent.status.error());
      if (auto refused = stream.refusal()) co_return fail(*refused);
      break;
    }
    if (sent.end == SendEnd::Deadline) {
      log_safety_stop();
      safety_stopped = true;
      break;
    }
    if (sent.end != SendEnd::Sent) {
      const Status gone = gave_up(stream, sent.end);
      if (!gone) co_return fail(gone.error());
      co_return RunOutcome{};
    }
    ++flushed;
    if (timings_.flush_burst > 0 &&
        flushed % static_cast<std::uint32_t>(timings_.flush_burst) == 0) {
      co_await runtime::sleep_for(timings_.flush_pause);
    }
  }
  if (flushed != 0) QLOG_INFO(kLog, "Flushed {} pre-buffered audio frames", flushed);
  QLOG_INFO(kLog, "Gateway connected and audio flushed - session fully active");

  Status streamed;
  if (!safety_stopped)
    streamed = co_await stream_until_stop(ticket, audio, stream, budget, deadline);
  if (audio.capture) audio.capture->stop();
  if (ticket->superseded.fired()) co_return RunOutcome{};
  if (!streamed) co_return fail(streamed.error());

  emit_state("processing");
  hide_window(kBubble);
  {
    std::lock_guard lock(mutex_);
    if (owner_ == ticket) bubble_hidden_at_ = Clock::now();
  }
  if (std::holds_alternative<Agent>(mode)) {
    std::string agent(mode_name(mode));
    co_await show_response_popup(std::move(agent));
  }

  // The stop request gives way to a newer session, and to a gateway that
  // takes nothing for as long as the result wait.
  auto stopped = co_await send_racing(stream.send_stop(), ticket->cancel.wait(), ticket,
                                      Clock::now() + budget);
  if (stopped.end == SendEnd::Failed) {
    co_return fail(refusal_or(stream, stopped.status.error()));
  }
  if (stopped.end == SendEnd::GaveWay) {
    stream.cancel();
    QLOG_INFO(kLog, "LLM wait cancelled by new session request");
    co_return RunOutcome{};
  }
  if (stopped.end != SendEnd::Sent) {
    const Status gone = gave_up(stream, stopped.end);
    if (!gone) co_return fail(gone.error());
    co_return RunOutcome{};
  }

  QLOG_INFO(kLog, "Waiting for LLM response (timeout: {}s)...",
            std::chrono::duration_cast<std::chrono::seconds>(budget).count());
  auto waited = co_await (stream.wait_for_completion(budget) || ticket->cancel.wait() ||
                          ticket->superseded.wait());
  RunOutcome out;
  if (waited.index() != 0) {
    QLOG_INFO(kLog, "LLM wait cancelled by new session request");
  } else if (std::get<0>(waited)) {
    out.final_text = stream.take_final_text();
    if (out.final_text) {
      QLOG_INFO(kLog, "Final text stored for retrieval: {}", log::outside(*out.final_text));
    }
    out.raw_text = stream.take_raw_text();
    if (out.raw_text) {
      QLOG_INFO(kLog, "Raw text stored for history: {}", log::outside(*out.raw_text));
    }
  } else if (auto refused = stream.refusal()) {
    co_return fail(*refused);
  }
  co_return out;
}

asio::awaitable<Status> SessionEngine::stream_until_stop(const SessionTicket& ticket,
                                                         const AudioChannels& audio,
                                                         GatewayStream& stream, Millis budget,
                                                         Clock::time_point deadline) {
  const auto started = Clock::now();
  auto& chunks = *audio.audio_rx;
  auto& errors = *audio.error_rx;
  bool stopped = false;
  while (true) {
    if (ticket->superseded.fired()) co_return Status{};
    if (auto error = errors.try_receive()) {
      QLOG_ERROR(kLog, "Audio error surfaced to UI: {}", *error);
      if (error->find("No input device") != std::string::npos) {
        emit("mic-permission-needed", json::Ordered(*error));
      }
      ticket->failed.store(true);
      emit("gateway-error", json::Ordered(*error));
      co_return Status{};
    }
    if (stopped || ticket->stop.fired()) break;
    if (Clock::now() >= deadline) {
      log_safety_stop();
      co_return Status{};
    }
    if (auto chunk = chunks.try_receive()) {
      // A full queue holds the send back; the stop, the deadline and a
      // take-over are seen all the same.
      auto sent = co_await send_racing(stream.send_audio(std::move(*chunk)), ticket->stop.wait(),
                                       ticket, deadline);
      switch (sent.end) {
        case SendEnd::Sent:
          continue;
        case SendEnd::Failed:
          QLOG_ERROR(kLog, "Failed to send audio: {}", sent.status.error());
          if (auto refused = stream.refusal()) co_return fail(*refused);
          co_return Status{};
        case SendEnd::GaveWay:
          stopped = true;
          continue;
        case SendEnd::Deadline:
          log_safety_stop();
          co_return Status{};
        case SendEnd::Superseded:
          co_return gave_up(stream, sent.end);
      }
    }
    co_await (ready(audio.audio_rx) || ready(audio.error_rx) || ticket->stop.wait() ||
              ticket->superseded.wait() || sleep_until(deadline));
  }

  const auto passed = Clock::now() - started;
  if (passed < timings_.min_audio) {
    QLOG_INFO(kLog, "Stop signal received after {}ms, waiting {}ms more for minimum audio",
              whole_ms(passed), whole_ms(timings_.min_audio) - whole_ms(passed));
    const Duration rest = timings_.min_audio - passed;
    co_await (runtime::sleep_for(rest) || ticket->superseded.wait());
    if (ticket->superseded.fired()) co_return Status{};
    // Each send may wait a result wait for room: a gateway that takes
    // nothing for that long has stopped, one that takes a long drain has not.
    for (auto& chunk : take_queued(chunks)) {
      auto sent = co_await send_racing(stream.send_audio(std::move(chunk)), never(), ticket,
                                       Clock::now() + budget);
      if (sent.end == SendEnd::Failed) {
        QLOG_ERROR(kLog, "Failed to send audio during drain: {}", sent.status.error());
        if (auto refused = stream.refusal()) co_return fail(*refused);
        break;
      }
      if (sent.end != SendEnd::Sent) co_return gave_up(stream, sent.end);
    }
  }
  QLOG_INFO(kLog, "Stop signal received");
  co_return Status{};
}

asio::awaitable<void> SessionEngine::deliver(const SessionTicket& ticket, std::string mode,
                                             const std::string& final_text,
                                             const std::optional<std::string>& raw_text) {
  auto userdata = ports_.userdata;
  std::string delivered;
  try {
    auto job = [userdata, final_text] { return userdata->expand_snippets(final_text); };
    delivered = co_await runtime::run_blocking(std::move(job));
  } catch (...) {
    QLOG_WARN(kLog, "Snippet expansion failed: {}", runtime::describe(std::current_exception()));
    delivered = final_text;
  }
  {
    // What the response window shows is what is recorded and typed.
    std::lock_guard lock(mutex_);
    if (owner_ == ticket) final_text_ = delivered;
  }

  HistoryRecord record;
  record.id = std::to_string(unix_ms_now());
  record.text = delivered;
  if (mode != "dictation") record.input = raw_text;
  record.mode = mode;
  record.timestamp_ms = unix_ms_now();
  Status saved;
  try {
    auto job = [userdata, record] { return userdata->add_history_entry(record); };
    saved = co_await runtime::run_blocking(std::move(job));
  } catch (...) {
    saved = fail(runtime::describe(std::current_exception()));
  }
  if (!saved) QLOG_WARN(kLog, "Failed to save history entry: {}", saved.error());
  if (ticket->superseded.fired()) co_return;

  const bool agent = mode == "agent";
  bool own_window = false;
  if (!agent) own_window = co_await own_window_focused();
  if (agent) {
    QLOG_INFO(kLog, "Agent mode: emitting result to popup");
    emit_agent_outcome(ticket, true, delivered);
    QLOG_WARN(kLog, "TTS not available on this platform");
  } else if (own_window) {
    QLOG_INFO(kLog, "Quorl window focused, skipping injection (final-text event handles it)");
  } else if (ticket->no_editable_field.exchange(false)) {
    co_await show_response_popup(mode);
    if (mode == "command") {
      QLOG_INFO(kLog, "Wand mode, no editable field — showing popup + speaking result");
      speak_text(delivered);
    } else {
      QLOG_INFO(kLog, "Dictation mode, no editable field — showing popup + speaking guidance");
      QLOG_WARN(kLog, "TTS not available on this platform");
    }
  } else {
    QLOG_INFO(kLog, "Injecting text (pre-session check passed or inconclusive)");
    const bool typed = co_await do_inject_text(delivered);
    if (!typed) {
      QLOG_INFO(kLog, "Injection failed, falling back to response popup + TTS");
      co_await show_response_popup(mode);
      if (mode == "command") {
        speak_text(delivered);
      } else {
        QLOG_WARN(kLog, "TTS not available on this platform");
      }
    }
  }
  if (ticket->superseded.fired()) co_return;
  emit("result-text", json::Ordered(delivered));
}

// ---------------------------------------------------------------- typing

asio::awaitable<bool> SessionEngine::do_inject_text(std::string text) {
  QLOG_INFO(kLog, "Injecting text: {}", log::outside(text));
  emit_state("injecting");
  begin_injection();
  QLOG_DEBUG(kLog, "Injection mode enabled - evdev listener paused");

  std::optional<Clock::time_point> hidden_at;
  {
    std::lock_guard lock(mutex_);
    hidden_at = std::exchange(bubble_hidden_at_, std::nullopt);
  }
  if (!hidden_at) hide_window(kBubble);
  const auto passed = hidden_at ? Clock::now() - *hidden_at : Clock::duration::zero();
  if (passed < timings_.focus_delay) {
    QLOG_DEBUG(kLog, "Focus delay: {}ms elapsed, sleeping {}ms more", whole_ms(passed),
               whole_ms(timings_.focus_delay - passed));
    const Duration rest = timings_.focus_delay - passed;
    co_await runtime::sleep_for(rest);
  } else {
    QLOG_DEBUG(kLog, "Focus delay: {}ms already elapsed, no additional sleep needed",
               whole_ms(passed));
  }
  std::optional<bool> terminal_hint;
  {
    std::lock_guard lock(mutex_);
    terminal_hint = std::exchange(cached_is_terminal_, std::nullopt);
  }

  auto injector = ports_.injector;
  Status typed;
  std::optional<std::string> panic;
  try {
    auto job = [injector, text, terminal_hint] { return injector->type_text(text, terminal_hint); };
    typed = co_await runtime::run_blocking(std::move(job));
  } catch (...) {
    panic = runtime::describe(std::current_exception());
  }
  end_injection();
  QLOG_DEBUG(kLog, "Injection mode disabled - evdev listener resumed");

  if (panic) {
    QLOG_ERROR(kLog, "Injection thread panicked: {}", *panic);
    emit("injection-error", json::Ordered("Internal error"));
    co_return false;
  }
  if (!typed) {
    QLOG_ERROR(kLog, "Failed to inject text: {}", typed.error());
    emit("injection-error", json::Ordered(typed.error()));
    co_return false;
  }
  QLOG_INFO(kLog, "Text injection complete");
  emit("injection-success", json::Ordered(nullptr));
  co_return true;
}

void SessionEngine::begin_injection() {
  std::lock_guard lock(mutex_);
  if (injecting_.fetch_add(1) == 0) injection_.begin();
}

void SessionEngine::end_injection() {
  std::lock_guard lock(mutex_);
  if (injecting_.fetch_sub(1) == 1) injection_.end();
}

asio::awaitable<void> SessionEngine::inject_text(std::string text) {
  co_await do_inject_text(std::move(text));
  emit_state("idle");
}

asio::awaitable<void> SessionEngine::response_popup_inject(std::string typed) {
  const bool open = co_await window_exists(kPopup);
  if (open) {
    co_await save_popup_geometry();
    close_window(kPopup);
  }
  // The focus goes back to the application the text is meant for.
  co_await runtime::sleep_for(timings_.popup_inject_delay);
  co_await do_inject_text(std::move(typed));
  emit_state("idle");
}

// ---------------------------------------------------------------- the popup

asio::awaitable<void> SessionEngine::show_response_popup(std::string mode_name) {
  bool open = co_await window_exists(kPopup);
  if (open) {
    close_window(kPopup);
    // The shell refuses a second window with the same label: wait until
    // the old one is gone.
    const auto give_up = Clock::now() + timings_.popup_gone_wait;
    while (open) {
      if (Clock::now() >= give_up) {
        QLOG_WARN(kLog, "Previous response popup did not close in time");
        break;
      }
      co_await runtime::sleep_for(timings_.popup_gone_poll);
      open = co_await window_exists(kPopup);
    }
  }

  std::optional<popup::Rect> saved;
  {
    std::lock_guard lock(mutex_);
    saved = popup_geometry_;
  }
  const popup::Size size = popup::popup_size(saved, mode_name);
  Status created;
  try {
    Windows::WindowSpec spec{kPopup, popup::page_url(mode_name), std::string(popup::kTitle), size,
                             popup::Size{popup::kMinWidth, popup::kMinHeight}};
    created = co_await ports_.windows->create(std::move(spec));
  } catch (...) {
    created = fail(runtime::describe(std::current_exception()));
  }
  if (!created) {
    QLOG_ERROR(kLog, "Failed to create response popup: {}", created.error());
    co_return;
  }
  {
    std::lock_guard lock(mutex_);
    ++popup_serial_;
  }

  try {
    ports_.windows->set_visible_on_all_workspaces(kPopup);
    std::vector<popup::Rect> monitors;
    if (saved) monitors = co_await ports_.windows->monitors();
    auto placement = popup::place(saved, size, std::nullopt, monitors);
    if (!placement.restored) {
      const auto monitor = co_await ports_.windows->current_monitor(kPopup);
      placement = popup::place(saved, size, monitor, monitors);
    }
    if (placement.restored) {
      ports_.windows->set_position(kPopup, *placement.position);
      QLOG_INFO(kLog, "Response popup restored at ({}, {}) size {}x{}", placement.position->x,
                placement.position->y, size.width, size.height);
    } else {
      if (placement.saved_place_dropped) {
        QLOG_INFO(kLog, "Saved response popup place is on no monitor, using the default place");
      }
      if (placement.position) ports_.windows->set_position(kPopup, *placement.position);
      QLOG_INFO(kLog, "Response popup created (default top-right)");
    }
    ports_.windows->show(kPopup);
    ports_.windows->focus(kPopup);
  } catch (...) {
    // Window operations on the popup never fail the caller.
  }
}

asio::awaitable<void> SessionEngine::save_popup_geometry() {
  std::optional<popup::WindowGeometry> geometry;
  try {
    geometry = co_await ports_.windows->geometry(kPopup);
  } catch (...) {
  }
  if (!geometry) co_return;
  const popup::Rect saved = popup::saved_geometry(*geometry);
  QLOG_DEBUG(kLog, "Saving popup geometry: ({}, {}) {}x{}", saved.x, saved.y, saved.width,
             saved.height);
  std::lock_guard lock(mutex_);
  popup_geometry_ = saved;
}

std::optional<popup::Rect> SessionEngine::saved_popup_geometry() const {
  std::lock_guard lock(mutex_);
  return popup_geometry_;
}

asio::awaitable<void> SessionEngine::close_response_popup() {
  stop_speaking_sync();
  const bool open = co_await window_exists(kPopup);
  if (open) {
    co_await save_popup_geometry();
    hide_window(kPopup);
  }
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(mutex_);
    serial = popup_serial_;
  }
  runtime::spawn(close_popup_task(shared_from_this(), serial), "close popup");
}

asio::awaitable<void> SessionEngine::close_popup_task(std::shared_ptr<SessionEngine> self,
                                                      std::uint64_t popup_serial) {
  co_await runtime::sleep_for(self->timings_.popup_close_delay);
  {
    // A popup created meanwhile is not the one the page asked to close.
    std::lock_guard lock(self->mutex_);
    if (self->popup_serial_ != popup_serial) co_return;
  }
  const bool open = co_await self->window_exists(kPopup);
  if (open) self->close_window(kPopup);
}

std::optional<std::string> SessionEngine::get_final_text() {
  std::lock_guard lock(mutex_);
  return std::exchange(final_text_, std::nullopt);
}

std::optional<json::Ordered> SessionEngine::get_agent_outcome() const {
  std::lock_guard lock(mutex_);
  return agent_outcome_;
}

void SessionEngine::emit_agent_outcome(const SessionTicket& ticket, bool result,
                                       const std::string& text) {
  {
    // Set before the event goes out: a page that asks after listening
    // either got the event or finds the outcome.
    std::lock_guard lock(mutex_);
    if (owner_ == ticket)
      agent_outcome_ = json::Ordered{{"kind", result ? "result" : "error"}, {"text", text}};
  }
  emit(result ? "agent-result" : "agent-error", json::Ordered(text));
}

void SessionEngine::stop_speaking_sync() {
  QLOG_INFO(kLog, "stop_speaking_sync called");
}

asio::awaitable<void> SessionEngine::stop_speaking() {
  stop_speaking_sync();
  co_return;
}

void SessionEngine::speak_text(const std::string& /*text*/) {
  QLOG_WARN(kLog, "TTS not available on this platform");
}

// ---------------------------------------------------------------- the action loop

asio::awaitable<void> SessionEngine::hotkey_action_loop(std::shared_ptr<ActionChannel> actions) {
  return action_loop(shared_from_this(), std::move(actions));
}

asio::awaitable<void> SessionEngine::action_loop(std::shared_ptr<SessionEngine> self,
                                                 std::shared_ptr<ActionChannel> actions) {
  while (true) {
    const std::optional<HotkeyAction> action = co_await actions->receive();
    if (!action) break;
    QLOG_DEBUG(kLog, "Hotkey action (direct channel): {}", hotkey_action_name(*action));
    self->handle_action(*action);
  }
}

void SessionEngine::handle_action(HotkeyAction action) {
  switch (action) {
    case HotkeyAction::DictationStart:
    case HotkeyAction::WandStart:
      runtime::spawn(start_task(shared_from_this(), reserve_generation(), action), "hotkey start");
      return;
    case HotkeyAction::DictationStop:
    case HotkeyAction::WandStop:
      QLOG_INFO(kLog, "Stop session requested");
      stop_session_for(latest_generation());
      return;
    case HotkeyAction::AgentStart: {
      auto cancel = std::make_shared<Signal>();
      std::shared_ptr<Signal> replaced;
      std::uint64_t id = 0;
      {
        std::lock_guard lock(mutex_);
        if (agent_hold_) replaced = agent_hold_->cancel;
        id = ++hold_counter_;
        agent_hold_ = AgentHold{id, cancel};
      }
      if (replaced) replaced->fire();
      runtime::spawn(agent_hold_task(shared_from_this(), id, cancel), "agent hold");
      return;
    }
    case HotkeyAction::AgentStop: {
      std::shared_ptr<Signal> cancel;
      std::uint64_t target = 0;
      {
        std::lock_guard lock(mutex_);
        if (agent_hold_) {
          cancel = agent_hold_->cancel;
          agent_hold_.reset();
        } else {
          target = latest_generation_;
        }
      }
      if (cancel) {
        cancel->fire();
        QLOG_DEBUG(kLog, "Agent hold cancelled (quick tap)");
      } else {
        QLOG_INFO(kLog, "Stop session requested");
        stop_session_for(target);
      }
      return;
    }
  }
}

asio::awaitable<void> SessionEngine::start_task(std::shared_ptr<SessionEngine> self,
                                                std::uint64_t generation, HotkeyAction action) {
  if (action == HotkeyAction::DictationStart) {
    auto started = co_await self->start_session(generation);
    if (!started) QLOG_ERROR(kLog, "Failed to start session: {}", started.error());
    co_return;
  }
  auto started = co_await self->start_wand_session(generation);
  if (!started) QLOG_ERROR(kLog, "Failed to start wand session: {}", started.error());
}

asio::awaitable<void> SessionEngine::agent_hold_task(std::shared_ptr<SessionEngine> self,
                                                     std::uint64_t hold_id,
                                                     std::shared_ptr<Signal> cancel) {
  auto first = co_await (cancel->wait() || runtime::sleep_for(self->timings_.agent_hold));
  std::uint64_t generation = 0;
  if (first.index() == 1) {
    // Only a hold that is still the armed one starts its session: a release
    // or a new press racing the timer has already taken it.
    std::lock_guard lock(self->mutex_);
    if (self->agent_hold_ && self->agent_hold_->id == hold_id) {
      self->agent_hold_.reset();
      generation = self->reserve_locked();
    }
  }
  if (generation == 0) {
    QLOG_DEBUG(kLog, "CapsLock released before 500ms — agent cancelled");
    co_return;
  }
  QLOG_INFO(kLog, "CapsLock held 500ms — starting agent session");
  auto started = co_await self->start_agent_session(generation);
  if (!started) QLOG_ERROR(kLog, "Failed to start agent session: {}", started.error());
}

}  // namespace quorl::session

#include "session/delivery.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>

#include "core/log.hpp"
#include "runtime/runtime.hpp"
#include "session/detail.hpp"
#include "session/wording.hpp"

namespace quorl::session {

using namespace detail;
using namespace asio::experimental::awaitable_operators;

// The jobs handed to the blocking pool are named locals here: see "g++ 12
// and coroutines" in docs/architecture.md.

namespace {

std::int64_t unix_ms_now() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::max<std::int64_t>(ms, 0);
}

}  // namespace

void LatestResult::clear() {
  std::lock_guard lock(mutex_);
  text_.reset();
  untyped_reason_.reset();
  agent_outcome_.reset();
}

void LatestResult::set_text(std::string text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
  untyped_reason_.reset();
}

void LatestResult::set_untyped_reason(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  untyped_reason_ = std::move(reason);
}

std::optional<std::string> LatestResult::untyped_reason() const {
  std::lock_guard lock(mutex_);
  return untyped_reason_;
}

std::optional<std::string> LatestResult::take_text() {
  std::lock_guard lock(mutex_);
  return std::exchange(text_, std::nullopt);
}

void LatestResult::set_agent_outcome(bool result, const std::string& text) {
  std::lock_guard lock(mutex_);
  agent_outcome_ = json::Ordered{{"kind", result ? "result" : "error"}, {"text", text}};
}

std::optional<json::Ordered> LatestResult::agent_outcome() const {
  std::lock_guard lock(mutex_);
  return agent_outcome_;
}

Delivery::Delivery(const Ports& ports, const SessionLock& lock, Typing& typing,
                   ResponsePopup& popup, LatestResult& latest)
    : ports_(ports), lock_(lock), typing_(typing), popup_(popup), latest_(latest) {}

asio::awaitable<bool> Delivery::own_window_focused(bool agent) {
  // An agent's answer goes to its popup wherever the focus is.
  if (agent) co_return false;
  co_return co_await ports_.windows->is_focused(kMain);
}

void Delivery::tell_agent(const SessionTicket& ticket, bool result, const std::string& text) {
  // Set before the event goes out: a page that asks after listening
  // either got the event or finds the outcome.
  lock_.while_holding(ticket, [&] { latest_.set_agent_outcome(result, text); });
  emit(ports_.events, result ? "agent-result" : "agent-error", json::Ordered(text));
}

void Delivery::speak(const std::string& /*text*/) {
  QLOG_WARN(kLog, "TTS not available on this platform");
}

asio::awaitable<std::string> Delivery::expanded(std::string final_text) {
  auto userdata = ports_.userdata;
  auto expand = [userdata, final_text] { return userdata->expand_snippets(final_text); };
  co_return co_await runtime::run_blocking(std::move(expand));
}

asio::awaitable<bool> Delivery::focus_checked(SessionTicket ticket) {
  if (ticket->has_focus_task.load()) co_await ticket->focus_done.wait();
  co_return true;
}

asio::awaitable<void> Delivery::deliver(const SessionTicket& ticket, SessionKind kind,
                                        const std::string& final_text,
                                        const std::optional<std::string>& raw_text) {
  const bool agent = kind == SessionKind::Agent;
  // The snippets, whether the dashboard has the focus and the start's focus
  // check are asked at once, side by side: while the bubble's focus delay
  // runs, not after it. The history is written once the text is in.
  auto expanding = expanded(final_text);
  auto checking = own_window_focused(agent);
  auto settling = focus_checked(ticket);
  auto asked = std::move(expanding) && std::move(checking) && std::move(settling);
  const auto answers = co_await std::move(asked);
  const std::string delivered = std::get<0>(answers);
  const bool own_window = std::get<1>(answers);
  // What the response window shows is what is recorded and typed.
  lock_.while_holding(ticket, [&] { latest_.set_text(delivered); });

  if (!ticket->superseded.fired()) {
    if (agent) {
      QLOG_INFO(kLog, "Agent mode: emitting result to popup");
      tell_agent(ticket, true, delivered);
      QLOG_WARN(kLog, "TTS not available on this platform");
    } else if (own_window) {
      // Typing into our own window would send keys to ourselves through the
      // display server; its page puts the text into its focused field.
      QLOG_INFO(kLog, "Quorl window focused, handing the text to its focused field");
      emit(ports_.events, "own-field-text", json::Ordered(delivered));
    } else if (ticket->no_editable_field.exchange(false)) {
      co_await popup_.show(kind);
      if (kind == SessionKind::Command) {
        QLOG_INFO(kLog, "Wand mode, no editable field — showing popup + speaking result");
        speak(delivered);
      } else {
        QLOG_INFO(kLog, "Dictation mode, no editable field — showing popup + speaking guidance");
        QLOG_WARN(kLog, "TTS not available on this platform");
      }
    } else {
      QLOG_INFO(kLog, "Injecting text (pre-session check passed or inconclusive)");
      const Status typed = co_await typing_.type(delivered);
      if (!typed) {
        QLOG_INFO(kLog, "Injection failed, falling back to response popup + TTS");
        // The window says why the text is there (what is missing on this
        // desktop, what to install or grant), not only the bubble's error.
        lock_.while_holding(ticket, [&] { latest_.set_untyped_reason(typed.error()); });
        co_await popup_.show(kind);
        if (kind == SessionKind::Command) {
          speak(delivered);
        } else {
          QLOG_WARN(kLog, "TTS not available on this platform");
        }
      }
    }
  }

  HistoryRecord record;
  record.id = std::to_string(unix_ms_now());
  record.text = delivered;
  if (kind != SessionKind::Dictation) record.input = raw_text;
  record.mode = std::string(kind_name(kind));
  record.timestamp_ms = unix_ms_now();
  co_await this->record(ticket, std::move(record));
  if (ticket->superseded.fired()) co_return;
  emit(ports_.events, "result-text", json::Ordered(delivered));
}

asio::awaitable<bool> Delivery::record(const SessionTicket& ticket, history::HistoryEntry entry) {
  auto userdata = ports_.userdata;
  auto add = [userdata, entry = std::move(entry)] { return userdata->add_history_entry(entry); };
  const Status saved = co_await runtime::run_blocking(std::move(add));
  if (saved) {
    history_failure_told_.store(false);
    co_return true;
  }
  QLOG_WARN(kLog, "Failed to save history entry: {}", saved.error());
  if (!history_failure_told_.exchange(true) && !ticket->superseded.fired()) {
    // The text itself went its way; the bubble says what is not kept, and
    // the clean-up leaves it on screen to be read.
    ticket->failed.store(true);
    ports_.windows->show(kBubble);
    emit(ports_.events, "history-not-saved", json::Ordered(std::string(wording::kHistoryNotSaved)));
  }
  co_return false;
}

asio::awaitable<void> Delivery::unanswered(const SessionTicket& ticket, SessionKind kind,
                                           const std::optional<std::string>& heard) {
  QLOG_WARN(kLog, "No answer within the result wait; {}",
            heard ? "keeping the words heard in the history" : "nothing was heard");
  bool kept = false;
  if (heard && !heard->empty()) {
    HistoryRecord entry;
    entry.id = std::to_string(unix_ms_now());
    entry.text = *heard;
    entry.mode = std::string(kind_name(kind));
    entry.timestamp_ms = unix_ms_now();
    entry.unanswered = true;
    kept = co_await record(ticket, std::move(entry));
  }
  if (ticket->superseded.fired()) co_return;
  const std::string told = wording::no_answer_in_time(kept);
  ticket->failed.store(true);
  if (kind == SessionKind::Agent) {
    tell_agent(ticket, false, told);
  } else {
    emit(ports_.events, "gateway-error", json::Ordered(told));
  }
}

}  // namespace quorl::session

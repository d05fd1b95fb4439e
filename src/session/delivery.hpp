#pragma once
// Where a session's answer goes once the gateway has given it: snippets
// expanded, then typed into the focused application, shown in the response
// window (an agent's answer, no editable field, a typing that failed), or
// left to the dashboard when it has the focus; then the history entry
// written.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/json.hpp"
#include "session/lock.hpp"
#include "session/ports.hpp"
#include "session/response_popup.hpp"
#include "session/types.hpp"
#include "session/typing.hpp"

namespace quorl::session {

// What the latest session delivered, for the pages that ask after the
// events: the text (taken out by the asker) and, for an agent session, how
// it ended.
class LatestResult {
 public:
  void clear();
  void set_text(std::string text);
  std::optional<std::string> take_text();
  // Why the text went to the response window rather than where the user
  // was typing, in the user's words; nullopt when it was not typed at all.
  void set_untyped_reason(std::optional<std::string> reason);
  std::optional<std::string> untyped_reason() const;
  // {"kind": "result" or "error", "text": ...}
  void set_agent_outcome(bool result, const std::string& text);
  std::optional<json::Ordered> agent_outcome() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
  std::optional<std::string> untyped_reason_;
  std::optional<json::Ordered> agent_outcome_;
};

class Delivery {
 public:
  Delivery(const Ports& ports, const SessionLock& lock, Typing& typing, ResponsePopup& popup,
           LatestResult& latest);

  asio::awaitable<void> deliver(const SessionTicket& ticket, SessionKind kind,
                                const std::string& final_text,
                                const std::optional<std::string>& raw_text);
  // The result wait ran out: the user is told, and the words the gateway
  // heard are kept in the history, marked as never answered.
  asio::awaitable<void> unanswered(const SessionTicket& ticket, SessionKind kind,
                                   const std::optional<std::string>& heard);
  // Records the agent session's outcome, then emits "agent-result" or
  // "agent-error" with its text.
  void tell_agent(const SessionTicket& ticket, bool result, const std::string& text);
  // Speech is not offered on this platform: the wish is logged.
  static void speak(const std::string& text);

 private:
  asio::awaitable<bool> own_window_focused(bool agent);
  asio::awaitable<std::string> expanded(std::string final_text);
  // Until the session start's focus check, if it ran one, has ended.
  // (True: Asio's operators cannot join a void wait to two others.)
  static asio::awaitable<bool> focus_checked(SessionTicket ticket);
  // Appends the entry; a history that cannot be written is told to the
  // user once, until a later entry is written again. Whether it was.
  asio::awaitable<bool> record(const SessionTicket& ticket, history::HistoryEntry entry);

  const Ports& ports_;
  const SessionLock& lock_;
  Typing& typing_;
  ResponsePopup& popup_;
  LatestResult& latest_;
  std::atomic<bool> history_failure_told_{false};
};

}  // namespace quorl::session

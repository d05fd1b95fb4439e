#pragma once
// Typing a session's text into the focused application: the key listeners
// are told the typing is ours, the focus is given time to settle after the
// bubble hid, and the focus check's terminal hint picks the paste chord.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "hotkey/injection.hpp"
#include "session/ports.hpp"
#include "session/types.hpp"

namespace quorl::session {

class Typing {
 public:
  Typing(std::shared_ptr<Injector> injector, std::shared_ptr<Windows> windows,
         std::shared_ptr<EventSink> events, Duration focus_delay);
  Typing(const Typing&) = delete;
  Typing& operator=(const Typing&) = delete;

  bool in_progress() const { return typings_.load() > 0; }
  const hotkey::Injection& injection() const { return injection_; }

  // What the running session found out before its text is typed: whether
  // the focused element is a terminal (none: not known), and when the
  // bubble was hidden. Each is used by the next typing only.
  void set_terminal_hint(std::optional<bool> terminal);
  std::optional<bool> terminal_hint() const;
  void bubble_hidden_now();

  // Types the text, emitting "injecting" and then "injection-success" or
  // "injection-error"; why it could not be typed otherwise.
  asio::awaitable<Status> type(std::string text);

 private:
  void begin();
  void end();

  const std::shared_ptr<Injector> injector_;
  const std::shared_ptr<Windows> windows_;
  const std::shared_ptr<EventSink> events_;
  const Duration focus_delay_;
  std::atomic<int> typings_{0};  // changed under mutex_, with injection_
  hotkey::Injection injection_;
  mutable std::mutex mutex_;
  std::optional<bool> terminal_hint_;
  std::optional<std::chrono::steady_clock::time_point> bubble_hidden_at_;
};

}  // namespace quorl::session

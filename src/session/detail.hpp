#pragma once
// What the rooms of the session engine share: the log target, the window
// labels, the event helpers and the waits they race.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/events.hpp"
#include "core/json.hpp"
#include "session/popup.hpp"

namespace quorl::session::detail {

using Clock = std::chrono::steady_clock;

inline constexpr const char* kLog = "quorl";
inline const std::string kBubble = "bubble";
inline const std::string kMain = "main";
inline const std::string kPopup{popup::kLabel};

// Emitting never fails a session (core/events.hpp).
void emit(const std::shared_ptr<EventSink>& events, std::string_view name,
          const json::Ordered& payload);
// "state-changed" with the word.
void emit_state(const std::shared_ptr<EventSink>& events, std::string_view word);

long long whole_ms(Clock::duration d);

// Ends only when cancelled: stands in for a wait that can never complete.
asio::awaitable<void> never();
asio::awaitable<void> sleep_until(Clock::time_point when);

}  // namespace quorl::session::detail

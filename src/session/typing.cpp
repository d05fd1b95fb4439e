#include "session/typing.hpp"

#include <utility>

#include "core/log.hpp"
#include "core/user_text.hpp"
#include "runtime/runtime.hpp"
#include "session/detail.hpp"

namespace quorl::session {

using namespace detail;

// The job handed to the blocking pool is a named local: see "g++ 12 and
// coroutines" in docs/architecture.md.

Typing::Typing(std::shared_ptr<Injector> injector, std::shared_ptr<Windows> windows,
               std::shared_ptr<EventSink> events, Duration focus_delay)
    : injector_(std::move(injector)),
      windows_(std::move(windows)),
      events_(std::move(events)),
      focus_delay_(focus_delay) {}

void Typing::set_terminal_hint(std::optional<bool> terminal) {
  std::lock_guard lock(mutex_);
  terminal_hint_ = terminal;
}

std::optional<bool> Typing::terminal_hint() const {
  std::lock_guard lock(mutex_);
  return terminal_hint_;
}

void Typing::bubble_hidden_now() {
  std::lock_guard lock(mutex_);
  bubble_hidden_at_ = Clock::now();
}

void Typing::begin() {
  std::lock_guard lock(mutex_);
  if (typings_.fetch_add(1) == 0) injection_.begin();
}

void Typing::end() {
  std::lock_guard lock(mutex_);
  if (typings_.fetch_sub(1) == 1) injection_.end();
}

asio::awaitable<Status> Typing::type(std::string text) {
  QLOG_INFO(kLog, "Injecting text: {}", log::user_text(kLog, text));
  // Raised before the pages hear of it: a quit that follows the event waits
  // for this typing.
  begin();
  std::optional<Clock::time_point> hidden_at;
  {
    std::lock_guard lock(mutex_);
    hidden_at = std::exchange(bubble_hidden_at_, std::nullopt);
  }
  // The bubble, which showed the wait for the answer, goes as the typing
  // begins.
  if (!hidden_at) windows_->hide(kBubble);
  emit_state(events_, "injecting");
  QLOG_DEBUG(kLog, "Injection mode enabled - evdev listener paused");
  const auto now = Clock::now();
  const auto passed = hidden_at ? now - *hidden_at : Clock::duration::zero();
  // The first key waits for the focus to settle; what needs no key (the
  // keymap, the clipboard's save) is done meanwhile.
  const Clock::time_point start_at = (hidden_at ? *hidden_at : now) + focus_delay_;
  if (passed < focus_delay_) {
    QLOG_DEBUG(kLog, "Focus delay: {}ms elapsed, sleeping {}ms more", whole_ms(passed),
               whole_ms(focus_delay_ - passed));
  } else {
    QLOG_DEBUG(kLog, "Focus delay: {}ms already elapsed, no additional sleep needed",
               whole_ms(passed));
  }
  std::optional<bool> terminal_hint;
  {
    std::lock_guard lock(mutex_);
    terminal_hint = std::exchange(terminal_hint_, std::nullopt);
  }

  auto job = [injector = injector_, text, terminal_hint, start_at] {
    return injector->type_text(text, terminal_hint, start_at);
  };
  const Status typed = co_await runtime::run_blocking(std::move(job));
  end();
  QLOG_DEBUG(kLog, "Injection mode disabled - evdev listener resumed");

  if (!typed) {
    QLOG_ERROR(kLog, "Failed to inject text: {}", typed.error());
    emit(events_, "injection-error", json::Ordered(typed.error()));
    co_return fail(typed.error());
  }
  QLOG_INFO(kLog, "Text injection complete");
  emit(events_, "injection-success", json::Ordered(nullptr));
  co_return Status{};
}

}  // namespace quorl::session

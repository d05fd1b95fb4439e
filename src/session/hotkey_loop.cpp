// The hotkey action loop: the key listeners' actions become starts and
// stops, and the agent key starts its session only when held.
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>

#include "core/log.hpp"
#include "runtime/runtime.hpp"
#include "session/detail.hpp"
#include "session/engine.hpp"
#include "session/hotkey_loop.hpp"

namespace quorl::session {

using namespace asio::experimental::awaitable_operators;
using namespace detail;

// A press makes a new hold with a fresh id and its own cancel latch. If a hold was still armed,
// its latch is fired after the mutex is let go. For example, two presses without a release arm ids
// 1 and 2. The task of hold 1 wakes, and its claim fails because the armed id is now 2.
AgentHold::Armed AgentHold::arm() {
  Armed armed{0, std::make_shared<Signal>(executor_)};
  std::shared_ptr<Signal> replaced;
  {
    std::lock_guard lock(mutex_);
    if (armed_) replaced = armed_->cancel;
    armed.id = ++counter_;
    armed_ = armed;
  }
  if (replaced) replaced->fire();
  return armed;
}

std::optional<std::uint64_t> AgentHold::claim(std::uint64_t id, SessionLock& lock) {
  // The generation is reserved under the hold's mutex: a release racing the
  // timer then either cancels the hold or stops this very session.
  std::lock_guard guard(mutex_);
  if (!armed_ || armed_->id != id) return std::nullopt;
  // Cleared before reserving, so a release after this point finds no armed hold and stops the
  // reserved session instead of cancelling.
  armed_.reset();
  return lock.reserve();
}

AgentHold::Release AgentHold::release(const SessionLock& lock) {
  std::shared_ptr<Signal> cancel;
  Release out;
  {
    std::lock_guard guard(mutex_);
    // An armed hold means the timer has not claimed it yet, so the release is a tap. Otherwise the
    // agent session has already been reserved (or never was) and the latest generation is the one
    // to stop.
    if (armed_) {
      cancel = std::exchange(armed_, std::nullopt)->cancel;
    } else {
      out.stop_generation = lock.latest();
    }
  }
  if (cancel) {
    cancel->fire();
    out.cancelled_hold = true;
  }
  return out;
}

// The static loop gets a strong reference, so the engine stays alive while it waits on the
// channel.
asio::awaitable<void> SessionEngine::hotkey_action_loop(std::shared_ptr<ActionChannel> actions) {
  return action_loop(shared_from_this(), std::move(actions));
}

asio::awaitable<void> SessionEngine::action_loop(std::shared_ptr<SessionEngine> self,
                                                 std::shared_ptr<ActionChannel> actions) {
  while (true) {
    const std::optional<HotkeyAction> action = co_await actions->receive();
    // A closed channel yields nullopt and ends the loop.
    if (!action) break;
    QLOG_DEBUG(kLog, "Hotkey action (direct channel): {}", hotkey_action_name(*action));
    self->handle_action(*action);
  }
}

void SessionEngine::handle_action(HotkeyAction action) {
  switch (action) {
    case HotkeyAction::DictationStart:
    case HotkeyAction::WandStart:
      // The generation is reserved here, before the task runs, so a stop that arrives before the
      // start reaches the lock already carries this session's generation.
      runtime::spawn(executor_, start_task(shared_from_this(), reserve_generation(), action),
                     "hotkey start");
      return;
    case HotkeyAction::DictationStop:
    case HotkeyAction::WandStop:
      QLOG_INFO(kLog, "Stop session requested");
      // Stops whichever session was asked for last, whatever its kind.
      stop_session_for(latest_generation());
      return;
    case HotkeyAction::AgentStart: {
      const AgentHold::Armed armed = agent_hold_.arm();
      runtime::spawn(executor_, agent_hold_task(shared_from_this(), armed.id, armed.cancel),
                     "agent hold");
      return;
    }
    case HotkeyAction::AgentStop: {
      const AgentHold::Release released = agent_hold_.release(lock_);
      if (released.cancelled_hold) {
        QLOG_DEBUG(kLog, "Agent hold cancelled (quick tap)");
      } else {
        QLOG_INFO(kLog, "Stop session requested");
        stop_session_for(released.stop_generation);
      }
      return;
    }
  }
}

asio::awaitable<void> SessionEngine::start_task(std::shared_ptr<SessionEngine> self,
                                                std::uint64_t generation, HotkeyAction action) {
  // Only DictationStart and WandStart reach this task, so any other action is taken as a wand
  // start.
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
  // Index 1 means the timer finished before the cancel latch fired. Even then the claim can still
  // lose to a release or a newer press that took the hold in between.
  auto first = co_await (cancel->wait() || runtime::sleep_for(self->timings_.agent_hold));
  std::optional<std::uint64_t> generation;
  if (first.index() == 1) generation = self->agent_hold_.claim(hold_id, self->lock_);
  if (!generation) {
    QLOG_DEBUG(kLog, "CapsLock released before 500ms — agent cancelled");
    co_return;
  }
  QLOG_INFO(kLog, "CapsLock held 500ms — starting agent session");
  auto started = co_await self->start_agent_session(*generation);
  if (!started) QLOG_ERROR(kLog, "Failed to start agent session: {}", started.error());
}

}  // namespace quorl::session

/*
 * Locks the engine slot for each get and release, and splits one hotkey action channel into the
 * listeners' sender and the receiver the engine's action loop takes.
 */
#include "app/program_state.hpp"

#include <utility>

namespace quorl::app {

std::shared_ptr<session::SessionEngine> EngineSlot::get() const {
  std::lock_guard lock(mutex_);
  return engine_;
}

std::shared_ptr<session::SessionEngine> EngineSlot::release() {
  std::lock_guard lock(mutex_);
  // Hands back the engine and leaves null, so later get calls see none until start makes another.
  return std::exchange(engine_, nullptr);
}

ProgramState::ProgramState(asio::any_io_executor runtime) : executor(std::move(runtime)) {
  auto [sender, receiver] = hotkey::make_action_channel(executor);
  hotkeys.actions = std::move(sender);
  actions = std::move(receiver);
}

}  // namespace quorl::app

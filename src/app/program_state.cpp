#include "app/program_state.hpp"

#include <stdexcept>
#include <utility>

#include "shell/shell.hpp"

namespace quorl::app {

std::shared_ptr<session::SessionEngine> EngineSlot::get() const {
  std::lock_guard lock(mutex_);
  return engine_;
}

std::shared_ptr<session::SessionEngine> EngineSlot::release() {
  std::lock_guard lock(mutex_);
  return std::exchange(engine_, nullptr);
}

ProgramState::ProgramState(asio::any_io_executor runtime) : executor(std::move(runtime)) {
  auto [sender, receiver] = hotkey::make_action_channel(executor);
  hotkeys.actions = std::move(sender);
  actions = std::move(receiver);
}

ProgramState& program_state(shell::Shell& app) {
  auto* state = app.state<ProgramState>();
  if (state == nullptr) throw std::logic_error("the shell manages no program state");
  return *state;
}

std::shared_ptr<session::SessionEngine> session_engine(shell::Shell& app) {
  auto* state = app.state<ProgramState>();
  return state != nullptr ? state->engine.get() : nullptr;
}

std::shared_ptr<session::SessionEngine> start_session_engine(shell::Shell& app) {
  auto& state = program_state(app);
  return state.engine.start(app, state.screen_context);
}

std::shared_ptr<session::SessionEngine> release_session_engine(shell::Shell& app) {
  return program_state(app).engine.release();
}

}  // namespace quorl::app

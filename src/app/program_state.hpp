#pragma once
// What the program owns for its commands, its set-up step and the session's
// ports, besides the runtime, the account, the gateway connection and the
// shell: app::Program makes it before the shell and shares it with the shell
// as managed state, where a command's Context and the set-up step find it.
// The program ends each part in its own place of the teardown
// (app/program.cpp).
#include <cstddef>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>

#include "app/prereq.hpp"
#include "hotkey/action.hpp"
#include "hotkey/state.hpp"
#include "runtime/sync.hpp"
#include "services/agents.hpp"
#include "session/engine.hpp"
#include "session/screen_context.hpp"

namespace quorl::shell {
class Shell;
}

namespace quorl::app {

// The program's one session engine: made by the set-up step, empty before it.
class EngineSlot {
 public:
  std::shared_ptr<session::SessionEngine> get() const;
  // Makes the engine for this shell when there is none yet, its wand start
  // reading `screen`; the one there is.
  std::shared_ptr<session::SessionEngine> start(
      shell::Shell& app, std::shared_ptr<const session::ScreenContext> screen);
  // Hands the engine over to the caller and leaves none: the engine speaks
  // to the shell it was made for, so it goes before that shell; the next
  // start makes one for the shell it is given.
  std::shared_ptr<session::SessionEngine> release();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<session::SessionEngine> engine_;
};

struct ProgramState {
  explicit ProgramState(asio::any_io_executor runtime);

  // The program's runtime, on which its queues and tasks run.
  const asio::any_io_executor executor;
  EngineSlot engine;
  PrereqReport prereq;
  agents::CreatorStreams creator_streams;
  const std::shared_ptr<session::ScreenContext> screen_context =
      std::make_shared<session::ScreenContext>();
  // What the key listeners share with the commands and the session; its
  // actions go to `actions`, which the set-up step hands to the engine's
  // action loop once.
  hotkey::Hotkeys hotkeys;
  hotkey::ActionReceiver actions;
  // The pages' calls to the product's API service (connections and the
  // agents proxy) that may be in flight at once; the others wait for their
  // turn, so a slow service never takes every thread of the network pool.
  static constexpr std::size_t kServiceCallsInFlight = 8;
  runtime::Semaphore service_calls{executor, kServiceCallsInFlight};
};

// The program state the shell manages; a shell that manages none is a fault
// and throws.
ProgramState& program_state(shell::Shell& app);

// The engine of the shell's program state: none when it manages no state or
// before the engine was started; starting or releasing it in a shell that
// manages no state throws.
std::shared_ptr<session::SessionEngine> session_engine(shell::Shell& app);
std::shared_ptr<session::SessionEngine> start_session_engine(shell::Shell& app);
std::shared_ptr<session::SessionEngine> release_session_engine(shell::Shell& app);

}  // namespace quorl::app
